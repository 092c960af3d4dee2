// The engine's rules on a request's header: whom it counts against, whether a post
// comes from another site, which framings are read, and the connection cap.
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <gtest/gtest.h>

#include "routes/request_rules.hpp"

namespace {

// make_address throws on bad text, so a misspelt address in a table fails the test instead of
// being compared as some default.
net::ip::address Ip(const char* text) { return net::ip::make_address(text); }

TEST(RequestRules, ClientAddressTrustsForwardingOnlyFromLoopback) {
  struct Case {
    const char* peer;
    // The order of preference behind the rows: the last entry of forwarded_for, then real_ip, then
    // the peer itself. The first two count only when the peer is loopback. An unreadable last
    // entry does not fall back on an earlier one: a valid entry followed by not-an-address gives
    // real_ip.
    std::string forwarded_for, real_ip;
    const char* expected;
  };
  const Case cases[] = {
      // A remote peer is itself, whatever it claims.
      {"203.0.113.5", "198.51.100.7", "198.51.100.8", "203.0.113.5"},
      {"::ffff:203.0.113.5", "127.0.0.1", "", "203.0.113.5"},
      {"2001:db8::1", "198.51.100.7", "", "2001:db8::1"},
      // A local proxy speaks for its client: the entry it added itself is the last one.
      {"127.0.0.1", "198.51.100.7", "", "198.51.100.7"},
      {"127.0.0.1", "203.0.113.99, 198.51.100.7", "", "198.51.100.7"},
      {"127.0.0.1", "203.0.113.99,198.51.100.7 ", "10.0.0.1", "198.51.100.7"},
      {"::ffff:127.0.0.1", "2001:db8::2", "", "2001:db8::2"},
      {"::1", "::ffff:198.51.100.7", "", "198.51.100.7"},
      {"127.0.0.2", "", "198.51.100.8", "198.51.100.8"},
      {"127.0.0.1", "198.51.100.7, not-an-address", "198.51.100.8", "198.51.100.8"},
      {"127.0.0.1", "nonsense", "also nonsense", "127.0.0.1"},
      {"127.0.0.2", "", "", "127.0.0.2"},
      {"127.0.0.1", std::string(100, '1'), "", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    // Asio holds an IPv4 address and its mapped IPv6 form to be unequal, so the ::ffff: rows pass
    // only if the result is reduced to plain IPv4.
    EXPECT_EQ(Ip(c.expected), routes::ClientAddress(Ip(c.peer), c.forwarded_for, c.real_ip))
        << c.peer << " / " << c.forwarded_for << " / " << c.real_ip;
  }
  const std::pair<const char*, bool> loopback[] = {{"127.0.0.1", true},     {"127.255.0.9", true},
                                                   {"::1", true},           {"::ffff:127.0.0.2", true},
                                                   {"128.0.0.1", false},    {"::ffff:10.0.0.1", false},
                                                   {"0.0.0.0", false},      {"2001:db8::1", false}};
  for (const auto& [text, expected] : loopback) EXPECT_EQ(expected, routes::IsLoopback(Ip(text))) << text;
}

TEST(RequestRules, OnlyALoopbackPeerWithoutForwardingHeadersIsLocal) {
  // The peers as they were judged when only the address counted.
  const std::vector<std::pair<std::string, bool>> peers = {
      {"127.0.0.1", true},
      {"127.0.0.2", true},
      {"127.255.255.254", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"10.0.0.1", false},
      {"192.168.1.20", false},
      {"0.0.0.0", false},
      {"::", false},
      {"::ffff:10.1.2.3", false},
      {"2001:db8::1", false},
      {"fe80::1", false},
      {"::127.0.0.1", false},  // IPv4-compatible, not mapped: not this host
  };
  // A proxy on this host adds one of these; any of them, whatever its value or case, means
  // someone else is asking.
  const std::vector<std::pair<std::string, std::string>> forwarding = {
      {"X-Forwarded-For", "198.51.100.7"}, {"x-forwarded-for", "127.0.0.1"},
      {"X-Real-IP", "198.51.100.7"},       {"X-REAL-IP", ""},
      {"Forwarded", "for=198.51.100.7"},   {"forwarded", "for=127.0.0.1"},
  };
  for (const auto& [text, loopback] : peers) {
    http::fields plain;
    // A Host that names loopback must not make a remote peer local: the verdict rests on the
    // peer's address and the forwarding headers.
    plain.set(http::field::host, "127.0.0.1:8764");
    plain.set("X-Forwarded-Host", "notify.example.com");  // not a client's address
    EXPECT_EQ(loopback, routes::IsLocalClient(Ip(text.c_str()), plain)) << text;
    // Every peer meets every header, loopback peers included. Presence alone decides, so the empty
    // X-REAL-IP counts, and Beast's fields match names without regard to case.
    for (const auto& [name, value] : forwarding) {
      http::fields headers = plain;
      headers.set(name, value);
      EXPECT_FALSE(routes::IsLocalClient(Ip(text.c_str()), headers))
          << text << " with " << name << ": " << value;
    }
  }
}

TEST(RequestRules, ForeignOriginComparesWithTheHost) {
  struct Case {
    // nullopt is a request without an Origin, which is not foreign; an Origin that is present but
    // empty is.
    std::optional<std::string_view> origin;
    std::string_view host;
    bool foreign;
  };
  // A missing port stands for the scheme's default on both sides: an https origin with port 443
  // equals a host without a port, while an http origin without one means port 80 and so differs
  // from port 8764. Scheme and host ignore case; user info or a path makes the origin foreign.
  const Case cases[] = {
      {std::nullopt, "console.example:8764", false},
      {"http://console.example:8764", "console.example:8764", false},
      {"HTTP://Console.Example:8764", "console.example:8764", false},
      {"https://console.example", "console.example", false},
      {"https://console.example:443", "console.example", false},
      {"http://console.example", "console.example:80", false},
      {"http://[::1]:8764", "[::1]:8764", false},
      {"http://evil.example", "console.example:8764", true},
      {"http://console.example:8765", "console.example:8764", true},
      {"http://console.example", "console.example:8764", true},
      {"https://console.example:80", "console.example", true},
      {"http://console.example.evil.example:8764", "console.example:8764", true},
      {"null", "console.example:8764", true},
      {"", "console.example:8764", true},
      {"file://", "console.example", true},
      {"ftp://console.example", "console.example", true},
      {"http://user@console.example", "console.example", true},
      {"http://console.example/path", "console.example", true},
      {"http://console.example", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.foreign, routes::ForeignOrigin(c.origin, c.host))
        << (c.origin ? std::string(*c.origin) : "(none)") << " vs " << c.host;
  }
}

TEST(RequestRules, OnlyAFinalSingleChunkedFramesABody) {
  struct Case {
    std::optional<std::string_view> codings;
    unsigned version;
    http::status expected;
  };
  // The last coding tells 400 and 501 apart. If it is chunked, once, on HTTP/1.1, the body's end
  // can be found and only the coding before it is unsupported: 501. Otherwise the framing itself
  // is unusable: 400. An empty list element is skipped, as in "gzip,,chunked", but a value with no
  // coding at all is a 400, unlike an absent header.
  const Case cases[] = {
      {std::nullopt, 11, http::status::ok},
      {std::nullopt, 10, http::status::ok},
      {"chunked", 11, http::status::ok},
      {" Chunked ", 11, http::status::ok},
      {"gzip", 11, http::status::bad_request},
      {"chunked, gzip", 11, http::status::bad_request},
      {"chunked,chunked", 11, http::status::bad_request},
      {"chunked;x=1", 11, http::status::bad_request},
      {"", 11, http::status::bad_request},
      {",", 11, http::status::bad_request},
      {"identity", 11, http::status::bad_request},
      {"chunked", 10, http::status::bad_request},
      {"gzip, chunked", 11, http::status::not_implemented},
      {"gzip,,chunked", 11, http::status::not_implemented},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, routes::TransferEncodingStatus(c.codings, c.version))
        << (c.codings ? std::string(*c.codings) : "(none)") << " HTTP/" << c.version;
  }
}

TEST(RequestRules, ConnectionCapLeavesHalfTheDescriptors) {
  // Half the descriptors, held between 1 and 1024: 0 and 1 still give 1, 256 gives 128, 20000
  // would give 10000 and is cut to 1024. The largest uint64_t checks that the arithmetic does not
  // wrap.
  const std::pair<uint64_t, size_t> cases[] = {
      {0, 1}, {1, 1}, {64, 32}, {256, 128}, {1024, 512}, {2048, 1024}, {20000, 1024}, {~uint64_t{0}, 1024}};
  for (const auto& [descriptors, cap] : cases) EXPECT_EQ(cap, routes::ConnectionCap(descriptors)) << descriptors;
}

}  // namespace
