// The file server over an embedded folder: content types, entity tags and If-None-Match,
// single byte ranges, the build-time gzip copies, folder listings and HEAD.
#pragma once

#include "routes/embedded.hpp"
#include "routes/engine.hpp"

namespace routes {

// Answers `request` for the file or folder `name` ("/js/axios.min.js" minus the mount's
// prefix, starting with "/") of `files`; `url_path` is the request's decoded path.
Answer ServeFile(const FileSet& files, std::string_view name, std::string_view url_path,
                 const Request& request);

// "text/css; charset=utf-8" and the like, by the name's extension ("" when unknown).
std::string_view ContentTypeFor(std::string_view name);

// The head of the 200 answer carrying all of `file` (gzipped or not), without Date.
std::string FullAnswerHead(const File& file, bool gzip);

// Whether an Accept-Encoding value admits gzip.
bool AcceptsGzip(std::string_view accept_encoding);

}  // namespace routes
