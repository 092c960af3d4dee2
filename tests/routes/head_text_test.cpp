// An answer's head written by hand must be byte for byte what Beast's serializer writes:
// clients parse it, and the body follows it on the wire.
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

#include <sstream>

#include "routes/engine.hpp"

namespace {

// The cast to the header base selects Beast's operator for a head alone, so the text ends with the
// blank line after the fields and holds none of the body.
std::string BeastHead(const routes::TextResponse& res) {
  std::ostringstream out;
  out << static_cast<const http::response_header<>&>(res);
  return out.str();
}

TEST(HeadText, IsWhatBeastsSerializerWrites) {
  struct Case {
    const char* what;
    http::status status;
    unsigned version;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string reason;
  };
  const Case cases[] = {
      {"ok, 1.1", http::status::ok, 11, {{"Content-Type", "text/html; charset=utf-8"}}, ""},
      {"1.0", http::status::ok, 10, {{"Connection", "keep-alive"}}, ""},
      {"no fields", http::status::no_content, 11, {}, ""},
      {"three-digit codes", http::status::request_header_fields_too_large, 11, {{"Connection", "close"}}, ""},
      {"unknown code", static_cast<http::status>(599), 11, {}, ""},
      {"own reason", http::status::ok, 11, {}, "Fine"},
      {"field order and repeats kept",
       http::status::found,
       11,
       {{"Set-Cookie", "a=1"}, {"Location", "/login"}, {"Set-Cookie", "b=2"}, {"X-Custom", ""}},
       ""},
  };
  for (const Case& c : cases) {
    routes::TextResponse res{c.status, c.version};
    // insert appends where set would replace, so both Set-Cookie values survive; Beast puts a
    // repeated name directly after its last namesake, here a=1, b=2, then Location.
    for (const auto& [name, value] : c.fields) res.insert(name, value);
    if (!c.reason.empty()) res.reason(c.reason);
    // prepare_payload throws on a 204 with a non-empty body; for the other rows it adds
    // Content-Length: 4, a field that HeadText has to write as well.
    if (c.status != http::status::no_content) res.body() = "body";
    res.prepare_payload();
    EXPECT_EQ(BeastHead(res), routes::HeadText(res)) << c.what;
  }
}

}  // namespace
