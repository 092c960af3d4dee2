// One HTTPS request with a deadline through the stream, optionally through a proxy.
#include "channels/https.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/beast/http/write.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

#include "utils/lookup.hpp"

namespace channels {
namespace {

using tcp = net::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
// Carries one POST from name lookup to parsed answer under a single deadline. SendHttps runs
// Exchange, which resolves the proxy or the server, connects, opens the tunnel if there is a
// proxy, and only then starts TLS and sends the request. Network steps report errors as tuple
// values, so each call site can name the step that failed, and the failure travels up as a
// SendFailure. SendHttps turns it into an error value with the type and host in front.
constexpr auto kAsTuple = net::as_tuple(net::use_awaitable);
constexpr uint32_t kHeaderLimit = 16 * 1024;

// A failed step; its text goes after the type and the host.
utils::Error Failed(std::string text) { return utils::Error{std::move(text), nullptr}; }

utils::Error Failed(std::string_view step, const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return Failed("timed out");
  return Failed(std::string(step) + ": " + ec.message());
}

bool IsAddress(const std::string& host) {
  boost::system::error_code not_ip;
  net::ip::make_address(host, not_ip);
  return !not_ip;
}

// "host:port", an IPv6 address in brackets.
std::string Authority(const std::string& host, uint16_t port, bool with_port) {
  // A colon can only come from an IPv6 address here, since hosts are stored without brackets:
  // "::1" with port 8443 becomes "[::1]:8443".
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (with_port) out += ":" + std::to_string(port);
  return out;
}

// The addresses of `host` by the deadline.
net::awaitable<utils::Result<std::vector<tcp::endpoint>>> Resolve(const std::string& host, uint16_t port,
                                                                  SteadyClock::time_point deadline) {
  auto lookup = utils::LookUp(host, port, deadline);
  utils::LookedUp found = co_await std::move(lookup);  // named: g++ 12
  if (found.error == net::error::timed_out) co_return Failed("timed out");
  if (found.error) co_return Failed("lookup " + host + ": " + found.error.message());
  co_return std::move(found.endpoints);
}

// Asks the proxy for a tunnel to the server; the stream then carries the server's bytes.
net::awaitable<utils::Result<void>> OpenTunnel(beast::tcp_stream& stream, const HttpsRequest& request,
                                               const std::string& proxy_name) {
  const std::string authority = Authority(request.host, request.port, true);
  http::request<http::empty_body> connect{http::verb::connect, authority, 11};
  connect.set(http::field::host, authority);
  auto [write_ec, written] = co_await http::async_write(stream, connect, kAsTuple);
  if (write_ec) co_return Failed("proxy " + proxy_name, write_ec);
  beast::flat_buffer buffer(kHeaderLimit);
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a 2xx answer to CONNECT has no body: the tunnel follows
  parser.header_limit(kHeaderLimit);
  auto [read_ec, read] = co_await http::async_read(stream, buffer, parser, kAsTuple);
  if (read_ec) co_return Failed("proxy " + proxy_name, read_ec);
  const unsigned status = parser.get().result_int();
  if (status / 100 != 2)
    co_return Failed("proxy " + proxy_name + " refused the tunnel: " + std::to_string(status));
  if (buffer.size() != 0) co_return Failed("proxy " + proxy_name + " sent data before the tunnel opened");
  co_return utils::Result<void>();
}

net::awaitable<utils::Result<HttpsResponse>> Exchange(ssl::context& tls, const HttpsRequest& request,
                                                      const HttpsOptions& options) {
  const auto deadline = SteadyClock::now() + options.timeout;
  auto executor = co_await net::this_coro::executor;

  std::optional<Endpoint> proxy;
  if (!options.proxy.empty()) {
    auto parsed = ParseProxyUrl(options.proxy);
    if (!parsed) co_return Failed("the proxy: " + parsed.error().text);
    proxy = std::move(*parsed);
  }
  const std::string& connect_host = proxy ? proxy->host : request.host;
  const uint16_t connect_port = proxy ? proxy->port : request.port;
  const std::string proxy_name = proxy ? Authority(proxy->host, proxy->port, true) : "";

  auto resolve = Resolve(connect_host, connect_port, deadline);  // named: g++ 12
  utils::Result<std::vector<tcp::endpoint>> endpoints = co_await std::move(resolve);
  if (!endpoints) co_return endpoints.error();
  beast::tcp_stream stream(executor);
  stream.expires_at(deadline);
  auto [connect_ec, endpoint] = co_await stream.async_connect(*endpoints, kAsTuple);
  if (connect_ec)
    co_return Failed(proxy ? "connect to proxy " + proxy_name : std::string("connect"), connect_ec);
  boost::system::error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);
  if (proxy) {
    auto open = OpenTunnel(stream, request, proxy_name);  // named: g++ 12
    if (utils::Result<void> tunnel = co_await std::move(open); !tunnel) co_return tunnel.error();
  }

  ssl::stream<beast::tcp_stream> tls_stream(std::move(stream), tls);
  // SNI carries names only, never address literals.
  if (!IsAddress(request.host) &&
      !SSL_set_tlsext_host_name(tls_stream.native_handle(), request.host.c_str())) {
    co_return Failed("tls: cannot set the server name");
  }
  tls_stream.set_verify_mode(ssl::verify_peer);
  tls_stream.set_verify_callback(ssl::host_name_verification(request.host));
  auto [handshake_ec] = co_await tls_stream.async_handshake(ssl::stream_base::client, kAsTuple);
  if (handshake_ec) {
    if (handshake_ec == beast::error::timeout) co_return Failed("timed out");
    const long verify = SSL_get_verify_result(tls_stream.native_handle());
    std::string text = "tls: " + handshake_ec.message();
    if (verify != X509_V_OK) text += ": " + std::string(X509_verify_cert_error_string(verify));
    co_return Failed(std::move(text));
  }

  http::request<http::string_body> post{http::verb::post, request.target, 11};
  post.set(http::field::host, Authority(request.host, request.port, request.port != 443));
  post.set(http::field::user_agent, "order-notifier");
  post.set(http::field::content_type, "application/json");
  for (const auto& [name, value] : request.headers) post.set(name, value);
  post.keep_alive(false);
  post.body() = request.body;
  post.prepare_payload();
  auto [write_ec, written] = co_await http::async_write(tls_stream, post, kAsTuple);
  if (write_ec) co_return Failed("write", write_ec);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(options.body_limit);
  auto [read_ec, read] = co_await http::async_read(tls_stream, buffer, parser, kAsTuple);
  // A body that ends with the connection, from a server that closes without TLS's
  // close_notify (as small receivers do): the end of the connection ends the body.
  if (read_ec == ssl::error::stream_truncated && parser.is_header_done() && !parser.is_done()) {
    read_ec = {};
    parser.put_eof(read_ec);
  }
  // A body over the limit is left unread: the status line still says what became of
  // the request (a receiver may well answer 200 with a page of its own), and the
  // verdict is judged without the body.
  const bool cut = read_ec == http::error::body_limit && parser.is_header_done();
  if (read_ec && !cut) co_return Failed("read", read_ec);
  // The connection ends here: nothing more is wanted from it, and a close_notify
  // exchange with a slow server would only spend the deadline.
  beast::get_lowest_layer(tls_stream).close();

  const auto& answer = parser.get();
  HttpsResponse response;
  response.status = answer.result_int();
  if (auto it = answer.find(http::field::retry_after); it != answer.end()) response.retry_after = it->value();
  if (!cut) response.body = answer.body();
  co_return response;
}

}  // namespace

net::awaitable<utils::Result<HttpsResponse>> SendHttps(ssl::context& tls, HttpsRequest request,
                                                       HttpsOptions options) {
  const std::string prefix = std::string(TypeName(request.type)) + ": " + request.host + ": ";
  utils::Result<HttpsResponse> response;
  try {
    auto exchange = Exchange(tls, request, options);  // named: g++ 12
    response = co_await std::move(exchange);
  } catch (const boost::system::system_error& error) {
    co_return utils::Error{prefix + error.code().message(), nullptr};
  }
  if (!response) co_return utils::Error{prefix + response.error().text, nullptr};
  co_return response;
}

}  // namespace channels
