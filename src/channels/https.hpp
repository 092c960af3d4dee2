// The outbound HTTPS client of the channels: one POST per call over a fresh connection,
// as a coroutine on the caller's I/O context. The server's certificate is verified
// (against the context's roots, and its name against the host), the whole exchange has
// one deadline, the answer's body is read up to a bound, and a redirect is returned,
// never followed. An optional HTTP CONNECT proxy carries the TLS connection.
#pragma once

#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstddef>
#include <string>

#include "channels/channels.hpp"
#include "utils/net.hpp"

namespace channels {

struct HttpsOptions {
  // The whole request: name lookup, connection, proxy, TLS, request and answer.
  std::chrono::milliseconds timeout{15'000};
  // The answer's body; a longer one is not read, and the answer comes back with its
  // status and an empty body. Vendors answer in a few hundred bytes.
  size_t body_limit = 64 * 1024;
  std::string proxy{};  // "http://host:port", or "" to connect directly
};

// Sends `request` and returns the vendor's answer, whatever its status, or why there was
// none. The error reads "<type>: <host>: <reason>": it names neither the target nor any
// header or body, where the secrets are. Never throws for network, TLS or HTTP failures.
// `tls` is utils::SystemTlsContext() in the service; tests pass a context trusting their
// own CA.
net::awaitable<utils::Result<HttpsResponse>> SendHttps(ssl::context& tls, HttpsRequest request,
                                                       HttpsOptions options);

}  // namespace channels
