// The files compiled into the binary (page templates, the console's style sheet and the
// browser libraries), and read-only folder views over them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace routes {

// One file of the build's embedded table. `gzip` is a gzip copy made at build time
// (empty for files that have none).
struct EmbeddedFile {
  std::string_view name;  // "templates/admin.html", "static/js/axios.min.js"
  std::string_view data;
  std::string_view gzip;
};

// The generated table (cmake/assets.cmake), in no particular order.
std::span<const EmbeddedFile> EmbeddedFiles();

// A file as a FileSet serves it: the content, its gzip copy when that is smaller, and
// strong entity tags for both.
struct File {
  std::string name;  // the last path element
  std::string_view data;
  std::string_view gzip;
  std::string etag;       // quoted, for `data`
  std::string gzip_etag;  // quoted, for `gzip`
  // The head of the whole file's 200 answer (status line and fields but Date), ready to
  // send, for `data` and for `gzip`.
  std::string head;
  std::string gzip_head;
};

// An in-memory tree of folders and files. Paths are relative, "/"-separated, without
// leading slash; "" or "." is the root.
class FileSet {
 public:
  FileSet() = default;
  // Adds a file at `path`, creating its folders.
  void Add(std::string_view path, std::string_view data, std::string_view gzip = {});

  struct Entry {
    std::string name;
    bool is_dir = false;
  };

  // The file at `path`, or nullptr (also for folders and malformed paths).
  const File* FindFile(std::string_view path) const;
  bool IsDir(std::string_view path) const;
  // The entries of the folder at `path` in name order; false when it is no folder.
  bool List(std::string_view path, std::vector<Entry>& out) const;
  // A view of the sub-folder at `path` (empty set when absent).
  FileSet Sub(std::string_view path) const;

 private:
  struct Node {
    std::map<std::string, std::shared_ptr<Node>, std::less<>> children;  // folders only
    std::shared_ptr<File> file;                                          // files only
  };
  const Node* Find(std::string_view path) const;

  std::shared_ptr<Node> root_ = std::make_shared<Node>();
};

// `templates/` with the page templates.
const FileSet& Assets();
// `static/` with the sub-folders css/ and js/.
const FileSet& StaticFiles();

// Builds a set from the embedded table (all files, named as in the table).
FileSet FileSetFromTable(std::span<const EmbeddedFile> files);

}  // namespace routes
