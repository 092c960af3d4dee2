// Static file answers over the embedded folders.
#include "routes/static_files.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <charconv>

#include "routes/page_template.hpp"
#include "utils/text.hpp"

namespace routes {
namespace {

// Calls `fn` with each non-empty item of a comma-separated header value, blanks trimmed. For "a,
// ,b" it is called with "a" and "b"; an empty list calls nothing.
template <class Fn>
void ForEachItem(std::string_view list, Fn fn) {
  size_t start = 0;
  // `start` may equal the size, as after a trailing comma: substr then gives an empty item, which
  // is skipped. The last item sets `start` to size + 1, which ends the loop.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    auto item = utils::TrimBlanks(list.substr(start, comma - start));
    if (!item.empty()) fn(item);
    start = comma + 1;
  }
}

// If-None-Match matches with the weak comparison: W/ prefixes do not count.
bool NoneMatchHits(std::string_view header, std::string_view etag) {
  bool hit = false;
  ForEachItem(header, [&](std::string_view tag) {
    if (tag == "*") hit = true;
    // Only the header's tag loses its prefix, so `etag` has to be passed without one to match.
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == etag) hit = true;
  });
  return hit;
}

// Both ends are inclusive, as in the header itself: the length is last - first + 1.
struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;
};
// kNone leads to the whole file with 200, kSingle to 206 and kUnsatisfiable to 416.
enum class RangeKind { kNone, kSingle, kUnsatisfiable };

// The whole string must be digits: from_chars takes no sign or blank for an unsigned type, the end
// check refuses "12x", and a value beyond 64 bits comes back as an error.
bool ParseNumber(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// One "bytes=" range against a file of `size` bytes. Lists of ranges and malformed
// values are ignored, so the whole file is sent.
RangeKind ParseRange(std::string_view header, uint64_t size, ByteRange& range) {
  header = utils::TrimBlanks(header);
  if (!header.starts_with("bytes=")) return RangeKind::kNone;
  std::string_view bounds = utils::TrimBlanks(header.substr(6));
  if (bounds.find(',') != std::string_view::npos) return RangeKind::kNone;
  size_t dash = bounds.find('-');
  if (dash == std::string_view::npos) return RangeKind::kNone;
  std::string_view a = utils::TrimBlanks(bounds.substr(0, dash));
  std::string_view b = utils::TrimBlanks(bounds.substr(dash + 1));
  if (a.empty()) {  // the last b bytes
    uint64_t n = 0;
    if (!ParseNumber(b, n)) return RangeKind::kNone;
    if (n == 0 || size == 0) return RangeKind::kUnsatisfiable;
    // Asking for more than there is gives the whole file. With size 1000, "-200" becomes 800-999
    // and "-5000" becomes 0-999.
    if (n > size) n = size;
    range = {size - n, size - 1};
    return RangeKind::kSingle;
  }
  uint64_t first = 0;
  if (!ParseNumber(a, first)) return RangeKind::kNone;
  // An open range such as "500-" runs to the last byte; the test for 0 keeps size - 1 from
  // wrapping.
  uint64_t last = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    // The order of the bounds is judged before the end is cut to the file, so "5-2" is malformed
    // and ignored, while "500-9999" of 1000 bytes becomes 500-999.
    if (!ParseNumber(b, last) || last < first) return RangeKind::kNone;
    if (last >= size) last = size - 1;
  }
  // Catches every range on an empty file too, so a `last` computed from size 0 never reaches the
  // caller.
  if (first >= size) return RangeKind::kUnsatisfiable;
  range = {first, last};
  return RangeKind::kSingle;
}

std::string UrlEscapePath(std::string_view s) {
  return utils::PercentEncode(s, "-_.~/@:+$&=,;!*()'");
}

// Expects a location that is already percent-encoded: the header takes it as it is, and only the
// link in the body is HTML-escaped.
TextResponse Redirect(std::string location) {
  auto res = TextAnswer(http::status::moved_permanently, "text/html; charset=utf-8",
                        "<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n");
  res.set(http::field::location, location);
  return res;
}

}  // namespace

std::string_view ContentTypeFor(std::string_view name) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".ttf", "font/ttf"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".html", "text/html; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".json", "application/json"},
      {".map", "application/json"},
  };
  // The last dot counts, so "axios.min.js" is looked up as ".js"; the comparison below ignores
  // case.
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view ext = name.substr(dot);
  for (const auto& t : kTypes)
    if (beast::iequals(t.ext, ext)) return t.type;
  return {};
}

// An explicit gzip or x-gzip entry outweighs "*" wherever it stands: "gzip;q=0, *" refuses gzip,
// while "br, *" admits it. With neither listed the answer is false.
bool AcceptsGzip(std::string_view accept_encoding) {
  bool gzip_q = false, gzip_listed = false, star = false;
  ForEachItem(accept_encoding, [&](std::string_view item) {
    std::string_view coding = utils::TrimBlanks(item.substr(0, item.find(';')));
    bool acceptable = true;
    if (size_t semi = item.find(';'); semi != std::string_view::npos) {
      std::string_view param = utils::TrimBlanks(item.substr(semi + 1));
      if (param.starts_with("q=") || param.starts_with("Q=")) {
        // Only a zero weight matters, since nothing is ranked here: "0.5" has a character besides
        // "0" and ".", so it stays acceptable.
        std::string_view q = utils::TrimBlanks(param.substr(2));
        // q=0, q=0.0, q=0.00, q=0.000 refuse the coding.
        acceptable = !(q.starts_with("0") && q.find_first_not_of("0.") == std::string_view::npos);
      }
    }
    if (beast::iequals(coding, "gzip") || beast::iequals(coding, "x-gzip")) {
      gzip_listed = true;
      gzip_q = gzip_q || acceptable;
    } else if (coding == "*") {
      star = acceptable;
    }
  });
  return gzip_listed ? gzip_q : star;
}

// Ends after Content-Length without the blank line that closes a head, so further fields can still
// be appended. `gzip` may be true only when the file has a gzip copy.
std::string FullAnswerHead(const File& file, bool gzip) {
  auto type = ContentTypeFor(file.name);
  std::string head = "HTTP/1.1 200 OK\r\nETag: " + (gzip ? file.gzip_etag : file.etag) + "\r\n";
  // Sent with the plain form as well: a cache must know that the answer depends on Accept-Encoding
  // whichever form it stored.
  if (!file.gzip.empty()) head += "Vary: Accept-Encoding\r\n";
  head += "Content-Type: " + std::string(type.empty() ? "application/octet-stream" : type) + "\r\n";
  head += "Accept-Ranges: bytes\r\n";
  if (gzip) head += "Content-Encoding: gzip\r\n";
  head += "Content-Length: " + std::to_string(gzip ? file.gzip.size() : file.data.size()) + "\r\n";
  return head;
}

Answer ServeFile(const FileSet& files, std::string_view name, std::string_view url_path,
                 const Request& request) {
  bool head = request.method() == http::verb::head;
  if (files.IsDir(name)) {
    // The listing's links are relative, so without the final slash a browser would resolve them
    // against the parent folder.
    if (!url_path.ends_with('/')) return Redirect(UrlEscapePath(url_path) + "/");
    std::vector<FileSet::Entry> entries;
    files.List(name, entries);
    std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const auto& e : entries) {
      std::string shown = e.name + (e.is_dir ? "/" : "");
      // The link is percent-encoded first and HTML-escaped second, because it is a URL inside an
      // attribute; the visible name needs only the HTML step.
      body += "<a href=\"" + HtmlEscape(UrlEscapePath(shown)) + "\">" + HtmlEscape(shown) + "</a>\n";
    }
    body += "</pre>\n";
    auto res = TextAnswer(http::status::ok, "text/html; charset=utf-8", std::move(body));
    if (head) {
      // The length is taken before the body is cleared, so HEAD reports the size that GET would
      // send.
      auto length = res.body().size();
      res.body().clear();
      res.content_length(length);
    }
    return res;
  }
  const File* file = files.FindFile(name);
  if (!file) {
    TextResponse res{http::status::not_found, 11};
    res.content_length(0);
    return res;
  }
  // A file has no trailing slash: "/js/a.js//" is redirected to "/js/a.js".
  if (url_path.ends_with('/')) {
    std::string target(url_path);
    while (target.size() > 1 && target.back() == '/') target.pop_back();
    return Redirect(UrlEscapePath(target));
  }

  auto range_header = request[http::field::range];
  // A request with Range gets the plain bytes, so its offsets count in the uncompressed file. The
  // data and the entity tag chosen below must belong to the same form.
  bool gzip =
      !file->gzip.empty() && range_header.empty() && AcceptsGzip(request[http::field::accept_encoding]);
  std::string_view data = gzip ? file->gzip : file->data;
  const std::string& etag = gzip ? file->gzip_etag : file->etag;

  auto if_none_match = request[http::field::if_none_match];
  bool not_modified = !if_none_match.empty() && NoneMatchHits(if_none_match, etag);
  // The common case, a whole file, goes out with its head prepared at start-up.
  if (!not_modified && range_header.empty())
    return PreparedAnswer{200, gzip ? file->gzip_head : file->head, data};

  // From here on the answer is either a 304 or concerns a request that carries a Range header.
  ViewResponse res{http::status::ok, 11};
  res.set(http::field::etag, etag);
  if (!file->gzip.empty()) res.set(http::field::vary, "Accept-Encoding");
  // Decided before the range is looked at, so a matching If-None-Match gives 304 even when a Range
  // was sent.
  if (not_modified) {
    res.result(http::status::not_modified);
    return res;
  }
  auto ct = ContentTypeFor(file->name);
  res.set(http::field::content_type, ct.empty() ? std::string_view("application/octet-stream") : ct);
  res.set(http::field::accept_ranges, "bytes");

  std::string_view part = data;
  // A stale If-Range (another entity tag, or a date) asks for the whole file.
  auto if_range = utils::TrimBlanks(request[http::field::if_range]);
  // The tag must match exactly here, with no W/ stripped: joining parts of a file needs identical
  // bytes.
  if (if_range.empty() || if_range == etag) {
    ByteRange range;
    switch (ParseRange(range_header, data.size(), range)) {
      case RangeKind::kSingle:
        res.result(http::status::partial_content);
        res.set(http::field::content_range, "bytes " + std::to_string(range.first) + "-" +
                                                std::to_string(range.last) + "/" +
                                                std::to_string(data.size()));
        // For 800-999 of 1000 bytes this takes 200 bytes from offset 800.
        part = data.substr(range.first, range.last - range.first + 1);
        break;
      case RangeKind::kUnsatisfiable: {
        // A fresh response, so the entity tag and content type already set on `res` do not go out
        // with the 416.
        ViewResponse bad{http::status::range_not_satisfiable, 11};
        bad.set(http::field::content_range, "bytes */" + std::to_string(data.size()));
        bad.content_length(0);
        return bad;
      }
      case RangeKind::kNone:
        break;
    }
  }
  if (gzip) res.set(http::field::content_encoding, "gzip");
  res.content_length(part.size());
  // The span only refers to the file's bytes, which must stay alive until the answer is sent. HEAD
  // keeps the length set above and has no body.
  if (!head) res.body() = http::span_body<const char>::value_type(part.data(), part.size());
  return res;
}

}  // namespace routes
