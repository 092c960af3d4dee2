// In-memory folder trees over the embedded files.
#include <cstdio>
#include <cstring>

#include "routes/embedded.hpp"
#include "routes/static_files.hpp"

namespace routes {
namespace {

// 64-bit FNV-1a, enough to tell versions of a file apart in an entity tag.
uint64_t Fingerprint(std::string_view data) {
  uint64_t h = 1469598103934665603ULL;
  // Each byte is read as unsigned char, so a value above 0x7f is not sign-extended into the upper
  // bits of the hash.
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// Builds a quoted entity tag: 16 hex digits of the hash, a dash, the length in hex, then the
// suffix inside the quotes. Data of 255 bytes with the suffix "-gzip" thus ends in `-ff-gzip"`.
std::string Tag(std::string_view data, std::string_view suffix) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016llx-%zx", static_cast<unsigned long long>(Fingerprint(data)),
                data.size());
  // Appended piece by piece: at -O3 GCC 12 warns falsely (-Wrestrict) inside the
  // operator+ chain.
  std::string tag;
  tag.reserve(std::strlen(buf) + suffix.size() + 2);
  tag.append(1, '"').append(buf).append(suffix).append(1, '"');
  return tag;
}

// Splits a relative path into its elements; false for "..", empty inner elements and
// other shapes that never name an embedded file.
bool Split(std::string_view path, std::vector<std::string_view>& parts) {
  // The parts are views into `path`, so they hold only as long as the caller's text does.
  parts.clear();
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // True with no parts means the root: "", "/" and "." all end here. Callers that need a name must
  // check for an empty list themselves, as Add does.
  if (path.empty() || path == ".") return true;
  size_t start = 0;
  // The last part ends at path.size(), which sets start one past it and ends the loop. For "a/b"
  // start goes 0, 2, 4 against a size of 3.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    parts.push_back(part);
    start = end + 1;
  }
  return true;
}

}  // namespace

void FileSet::Add(std::string_view path, std::string_view data, std::string_view gzip) {
  std::vector<std::string_view> parts;
  // A malformed path or the root itself is dropped without a report.
  if (!Split(path, parts) || parts.empty()) return;
  Node* node = root_.get();
  // Stops before the last element, which names the file; directories missing on the way are
  // created.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto it = node->children.find(parts[i]);
    if (it == node->children.end())
      it = node->children.emplace(std::string(parts[i]), std::make_shared<Node>()).first;
    node = it->second.get();
  }
  auto leaf = std::make_shared<Node>();
  leaf->file = std::make_shared<File>();
  File& file = *leaf->file;
  file.name = std::string(parts.back());
  file.data = data;
  file.etag = Tag(data, "");
  // A copy that saves nothing (fonts that are compressed already) is not worth a header.
  if (!gzip.empty() && gzip.size() < data.size()) {
    file.gzip = gzip;
    // Hashed over the plain data like the other tag; the suffix alone keeps the two encodings of
    // one file apart.
    file.gzip_etag = Tag(data, "-gzip");
  }
  // The heads come last because they are built from the file, whose name, data and tags must be
  // set by then.
  file.head = FullAnswerHead(file, false);
  if (!file.gzip.empty()) file.gzip_head = FullAnswerHead(file, true);
  // Replaces an earlier entry of the same name, so the last Add of a path wins.
  node->children[std::string(parts.back())] = std::move(leaf);
}

const FileSet::Node* FileSet::Find(std::string_view path) const {
  std::vector<std::string_view> parts;
  if (!Split(path, parts)) return nullptr;
  const Node* node = root_.get();
  for (auto part : parts) {
    // Tested before each step down, so a path that goes on below a file finds nothing, while a
    // path that ends at the file still returns it.
    if (node->file) return nullptr;
    auto it = node->children.find(part);
    if (it == node->children.end()) return nullptr;
    node = it->second.get();
  }
  return node;
}

const File* FileSet::FindFile(std::string_view path) const {
  const Node* node = Find(path);
  return node ? node->file.get() : nullptr;
}

bool FileSet::IsDir(std::string_view path) const {
  const Node* node = Find(path);
  // A node without a file is a directory, which includes the root of a set that holds nothing.
  return node && !node->file;
}

bool FileSet::List(std::string_view path, std::vector<Entry>& out) const {
  out.clear();
  const Node* node = Find(path);
  if (!node || node->file) return false;
  for (const auto& [name, child] : node->children) out.push_back({name, !child->file});
  return true;
}

FileSet FileSet::Sub(std::string_view path) const {
  FileSet sub;
  const Node* node = Find(path);
  if (node && !node->file) {
    // Copies this one node; the directories below it stay shared with the source through their
    // pointers. Adding a new name at the top of the copy leaves the source alone, but an Add
    // inside a shared directory shows in both.
    auto copy = std::make_shared<Node>(*node);
    sub.root_ = std::move(copy);
  }
  return sub;
}

FileSet FileSetFromTable(std::span<const EmbeddedFile> files) {
  FileSet set;
  for (const auto& f : files) set.Add(f.name, f.data, f.gzip);
  return set;
}

namespace {
FileSet WithPrefix(std::string_view prefix) {
  FileSet s;
  for (const auto& f : EmbeddedFiles())
    if (f.name.starts_with(prefix)) s.Add(f.name, f.data, f.gzip);
  return s;
}
}  // namespace

const FileSet& Assets() {
  // Built at the first call and kept for the life of the process. Names keep their prefix, which
  // is why LoadTemplate lists "templates" and not the root.
  static const FileSet set = WithPrefix("templates/");
  return set;
}

const FileSet& StaticFiles() {
  static const FileSet set = WithPrefix("static/");
  return set;
}

}  // namespace routes
