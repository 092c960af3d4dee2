// Writing the configuration file so that a failure or a full disk leaves the old one
// whole. The I/O edge of the store; tests call it directly.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace config {

// Atomically replaces the file at `path` with `content`: a temporary file in the same
// folder, fsync, rename. A new file gets mode 0600; an existing one keeps its mode, unless
// `owner_only` (it is to hold secrets that others share) and others may open it: it then
// becomes 0600, and `tightened_from` (when given) gets the mode it had.
// Symbolic links are written through, also when their target does not exist yet.
// Falls back to rewriting in place only where renaming over it cannot work (a file
// bind-mounted on its own, a folder that takes no new file): that path first reserves
// the new length and refuses, leaving the old file whole, when the disk cannot hold it;
// it is not safe against a kill part-way. Returns the error text on failure.
std::optional<std::string> WriteFileAtomically(const std::string& path, std::string_view content,
                                               bool owner_only = false, unsigned* tightened_from = nullptr);

// strerror's text for `err` with a lower-case first letter, as the file errors read.
std::string ErrnoText(int err);

}  // namespace config
