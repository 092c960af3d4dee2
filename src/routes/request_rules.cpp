// Client address, origin, framing and connection rules of the HTTP engine.
#include "routes/request_rules.hpp"

#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>
#include <cstring>

#include "utils/text.hpp"

namespace routes {
namespace {

// A header's text as an address, without a heap copy (addresses are short).
std::optional<net::ip::address> ParseAddress(std::string_view text) {
  text = utils::TrimBlanks(text);
  // The zero fill ends the copied text with a NUL, which make_address needs. Refusing 64 bytes or
  // more keeps room for it.
  std::array<char, 64> buf{};
  if (text.empty() || text.size() >= buf.size()) return std::nullopt;
  std::memcpy(buf.data(), text.data(), text.size());
  boost::system::error_code ec;
  auto address = net::ip::make_address(buf.data(), ec);
  if (ec) return std::nullopt;
  return Unmapped(address);
}

// "host:port" without a default port of `scheme` ("example.com:80" -> "example.com").
std::string_view WithoutDefaultPort(std::string_view authority, std::string_view scheme) {
  std::string_view port = beast::iequals(scheme, "https") ? ":443" : ":80";
  // The size must be strictly greater, so that a bare ":80" is not cut to nothing.
  // "example.com:443" loses its port under https but keeps it under http.
  if (authority.size() > port.size() && authority.ends_with(port)) return authority.substr(0, authority.size() - port.size());
  return authority;
}

}  // namespace

net::ip::address Unmapped(const net::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  return address;
}

// Unwrapped first, because the IPv6 loopback test matches only ::1 and would miss
// ::ffff:127.0.0.1.
bool IsLoopback(const net::ip::address& address) { return Unmapped(address).is_loopback(); }

net::ip::address ClientAddress(const net::ip::address& peer, std::string_view forwarded_for,
                               std::string_view real_ip) {
  net::ip::address own = Unmapped(peer);
  if (!own.is_loopback()) return own;
  size_t comma = forwarded_for.rfind(',');
  std::string_view last = comma == std::string_view::npos ? forwarded_for : forwarded_for.substr(comma + 1);
  if (auto address = ParseAddress(last)) return *address;
  if (auto address = ParseAddress(real_ip)) return *address;
  return own;
}

bool IsLocalClient(const net::ip::address& peer, const http::fields& headers) {
  if (!IsLoopback(peer)) return false;
  // The presence of a header is enough, whatever its value, even an empty one.
  for (std::string_view name : {"X-Forwarded-For", "X-Real-IP", "Forwarded"})
    if (headers.find(name) != headers.end()) return false;
  return true;
}

bool ForeignOrigin(std::optional<std::string_view> origin, std::string_view host) {
  if (!origin) return false;
  std::string_view text = utils::TrimBlanks(*origin);
  size_t colon = text.find("://");
  // "null" ends here, since it has no scheme.
  if (colon == std::string_view::npos) return true;
  std::string_view scheme = text.substr(0, colon);
  if (!beast::iequals(scheme, "http") && !beast::iequals(scheme, "https")) return true;
  std::string_view authority = text.substr(colon + 3);
  // An origin is a scheme and an authority only, so a path, query, fragment or user part makes it
  // unreadable and thus foreign.
  if (authority.empty() || authority.find_first_of("/?#@ ") != std::string_view::npos) return true;
  host = utils::TrimBlanks(host);
  if (host.empty()) return true;
  return !beast::iequals(WithoutDefaultPort(authority, scheme), WithoutDefaultPort(host, scheme));
}

http::status TransferEncodingStatus(std::optional<std::string_view> codings, unsigned version) {
  if (!codings) return http::status::ok;
  // `version` is major times ten plus minor, so 11 is HTTP/1.1.
  if (version < 11) return http::status::bad_request;
  int chunked = 0, others = 0;
  bool last_chunked = false;
  std::string_view rest = *codings;
  for (;;) {
    size_t comma = rest.find(',');
    // A coding may carry parameters ("gzip;q=1"); its name is what matters.
    std::string_view item = utils::TrimBlanks(rest.substr(0, comma));
    std::string_view name = utils::TrimBlanks(item.substr(0, item.find(';')));
    if (!name.empty()) {
      // Overwritten by each non-empty item, so after the loop it describes the final coding. The
      // size test refuses a final "chunked" with parameters; empty items, as in "chunked,", are
      // skipped.
      last_chunked = beast::iequals(name, "chunked") && name.size() == item.size();
      if (beast::iequals(name, "chunked")) {
        ++chunked;
      } else {
        ++others;
      }
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  // Tested before the other codings, so "gzip" and "chunked, gzip" are bad requests, and only
  // "gzip, chunked" gets as far as not_implemented.
  if (chunked != 1 || !last_chunked) return http::status::bad_request;
  if (others > 0) return http::status::not_implemented;
  return http::status::ok;
}

size_t ConnectionCap(uint64_t descriptors) {
  // 1000 descriptors give 500 connections and 4096 give 1024; the lower bound keeps one connection
  // even for 0 or 1.
  return static_cast<size_t>(std::clamp<uint64_t>(descriptors / 2, 1, 1024));
}

}  // namespace routes
