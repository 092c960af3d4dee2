// Writing config.yaml: atomically through a temporary file and a rename, or in place
// where a rename cannot work, and the error texts of both.
#include "config/file_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace config {

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

namespace {

std::optional<std::string> WriteBytes(int fd, std::string_view content, const std::string& name) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fmt::format("write {}: {}", name, ErrnoText(errno));
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

std::optional<std::string> Sync(int fd, const std::string& name) {
  if (::fsync(fd) != 0 && errno != EINVAL) return fmt::format("sync {}: {}", name, ErrnoText(errno));
  return std::nullopt;
}

std::optional<std::string> WriteAll(int fd, std::string_view content, const std::string& name) {
  if (auto error = WriteBytes(fd, content, name)) return error;
  return Sync(fd, name);
}

// Rewrites an existing file where it is. The whole new length is reserved before the
// old content is touched, so a full disk refuses the store and leaves the old file
// whole. A kill part-way through still leaves a mixture: only a rename is atomic.
std::optional<std::string> WriteInPlace(const std::string& path, std::string_view content, bool owner_only,
                                        unsigned* tightened_from) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return fmt::format("open {}: {}", path, ErrnoText(errno));
  struct stat before {};
  std::optional<std::string> error;
  if (::fstat(fd, &before) != 0) error = fmt::format("stat {}: {}", path, ErrnoText(errno));
  // Before the new text is in: others never read it.
  if (!error && owner_only && (before.st_mode & 077) != 0) {
    if (tightened_from) *tightened_from = before.st_mode & 07777;
    if (::fchmod(fd, 0600) != 0) error = fmt::format("chmod {}: {}", path, ErrnoText(errno));
  }
  if (!error && !content.empty()) {
    if (int err = ::posix_fallocate(fd, 0, static_cast<off_t>(content.size())); err != 0) {
      error = fmt::format("reserve {} bytes for {}: {}", content.size(), path, ErrnoText(err));
      // A reservation that failed part-way must not leave zeros behind the old text.
      struct stat after {};
      if (::fstat(fd, &after) == 0 && after.st_size > before.st_size &&
          ::ftruncate(fd, before.st_size) != 0) {
      }
    }
  }
  if (!error) error = WriteBytes(fd, content, path);
  if (!error && ::ftruncate(fd, static_cast<off_t>(content.size())) != 0)
    error = fmt::format("truncate {}: {}", path, ErrnoText(errno));
  if (!error) error = Sync(fd, path);
  if (::close(fd) != 0 && !error) error = fmt::format("close {}: {}", path, ErrnoText(errno));
  return error;
}

// The end of a chain of symbolic links starting at `path`, also when that end does not
// exist: a store writes through links, never over them.
std::optional<std::string> FollowLinks(const std::string& path, std::string& target) {
  namespace fs = std::filesystem;
  fs::path p = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(p, ec)) {
      target = p.string();
      return std::nullopt;
    }
    fs::path next = fs::read_symlink(p, ec);
    if (ec) return fmt::format("readlink {}: {}", p.string(), ErrnoText(ec.value()));
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  return fmt::format("open {}: {}", path, ErrnoText(ELOOP));
}

}  // namespace

std::optional<std::string> WriteFileAtomically(const std::string& path, std::string_view content,
                                               bool owner_only, unsigned* tightened_from) {
  namespace fs = std::filesystem;
  std::string target = path;
  struct stat st {};
  bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists) {
    std::error_code ec;
    fs::path resolved = fs::canonical(path, ec);  // write through a symbolic link, not over it
    if (!ec) target = resolved.string();
  } else if (auto error = FollowLinks(path, target)) {
    return error;
  }
  mode_t mode = exists ? (st.st_mode & 07777) : 0600;
  if (owner_only && (mode & 077) != 0) {
    if (tightened_from) *tightened_from = mode;
    mode = 0600;
  }

  fs::path dir = fs::path(target).parent_path();
  std::string tmpl = (dir.empty() ? std::string(".") : dir.string()) + "/." +
                     fs::path(target).filename().string() + ".tmp-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) {
    int err = errno;
    // The folder refuses new files; an existing writable file can still be rewritten.
    if (exists && (err == EACCES || err == EPERM))
      return WriteInPlace(target, content, owner_only, tightened_from);
    return fmt::format("open {}: {}", path, ErrnoText(err));
  }
  std::string tmp = name.data();
  ::fchmod(fd, mode);
  if (exists && ::fchown(fd, st.st_uid, st.st_gid) != 0) {
    // Keeping the owner is best effort; the mode is what protects the passwords.
  }
  auto error = WriteAll(fd, content, tmp);
  if (::close(fd) != 0 && !error) error = fmt::format("close {}: {}", tmp, ErrnoText(errno));
  if (error) {
    ::unlink(tmp.c_str());
    return error;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    // A file bind-mounted on its own cannot be replaced, only rewritten.
    if (exists && (err == EBUSY || err == EXDEV || err == EPERM))
      return WriteInPlace(target, content, owner_only, tightened_from);
    return fmt::format("rename {}: {}", path, ErrnoText(err));
  }
  int dir_fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return std::nullopt;
}

}  // namespace config
