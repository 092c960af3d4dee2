// Rules the HTTP engine applies to a request before any handler sees it: who the
// client is, whether a post comes from the console's own pages, which framings are
// accepted and how many connections the server holds. Pure functions over values.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/status.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "utils/net.hpp"

namespace routes {

// 127.0.0.0/8, ::1, and both written as IPv4-mapped IPv6 addresses.
bool IsLoopback(const net::ip::address& address);

// An IPv4-mapped IPv6 address as the IPv4 address it holds; any other unchanged.
net::ip::address Unmapped(const net::ip::address& address);

// The address a request is counted against. It is the connection's own peer; only a
// peer on loopback (a reverse proxy on this host) speaks for someone else, and then
// the last entry of X-Forwarded-For (the one that proxy added) counts, else X-Real-IP,
// each only when it is a valid address. A remote client cannot choose its address.
net::ip::address ClientAddress(const net::ip::address& peer, std::string_view forwarded_for,
                               std::string_view real_ip);

// Whether a request comes from this host itself, the one kind of client that reads the
// monitoring endpoints without a token: a loopback peer whose request carries no
// forwarding header (X-Forwarded-For, X-Real-IP, Forwarded). A proxy on this host adds
// such a header, and whoever it speaks for is a stranger.
bool IsLocalClient(const net::ip::address& peer, const http::fields& headers);

// Whether an Origin header names another site than `host` (the request's Host, or the
// host a local proxy forwarded): compared as scheme-less "host[:port]", letters in any
// case, a default port (80 for http, 443 for https) written or not. A request without
// Origin is not a browser's cross-site post: false. "null" and anything unreadable are
// foreign.
bool ForeignOrigin(std::optional<std::string_view> origin, std::string_view host);

// The answer to a request's Transfer-Encoding (its fields joined with ","; nullopt when
// it has none):
// ok when there is none or it is just "chunked" on HTTP/1.1; not_implemented when other
// codings come before a final "chunked"; bad_request for everything else (a final coding
// other than chunked, chunked twice, any coding on HTTP/1.0), since such a body's end
// would be read differently by a proxy in front.
http::status TransferEncodingStatus(std::optional<std::string_view> codings, unsigned version);

// The default cap of concurrent connections for a process allowed `descriptors` open
// files: half of them, at most 1024, so the other half stays for the configuration
// store, the database and mail.
size_t ConnectionCap(uint64_t descriptors);

}  // namespace routes
