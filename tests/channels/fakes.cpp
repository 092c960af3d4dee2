// The fake vendor and the fake proxy.
#include "fakes.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/beast/http/write.hpp>
#include <openssl/ssl.h>

#include <boost/algorithm/string/case_conv.hpp>
#include <memory>

namespace channels_test {
namespace {

using tcp = net::ip::tcp;
// Has each awaited operation return its error code in a tuple instead of throwing, so a peer that
// hangs up ends a coroutine at a visible test.
constexpr auto kAsTuple = net::as_tuple(net::use_awaitable);

// Copies one direction of a tunnel until either side ends.
net::awaitable<void> Relay(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  char buffer[16 * 1024];
  for (;;) {
    auto [read_ec, n] = co_await from->async_read_some(net::buffer(buffer), kAsTuple);
    if (read_ec) break;
    // Writes all n bytes before the next read, which keeps the order and lets a slow receiver hold
    // back the sender.
    auto [write_ec, written] = co_await net::async_write(*to, net::buffer(buffer, n), kAsTuple);
    if (write_ec) break;
  }
  // Ends only the sending half of `to`, so the Relay of the other direction can still deliver what
  // is under way. The error is dropped because the peer may have closed first.
  boost::system::error_code ignored;
  to->shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

// Compares names as sent and returns the first match. For the target "/send?key=k&a", "key" gives
// "k", "a" gives "" and "b" gives nullopt.
std::optional<std::string> Received::Query(const std::string& name) const {
  const size_t question = target.find('?');
  if (question == std::string::npos) return std::nullopt;
  std::string_view query = std::string_view(target).substr(question + 1);
  while (!query.empty()) {
    const std::string_view pair = query.substr(0, query.find('&'));
    if (pair.substr(0, pair.find('=')) == name) {
      return pair.find('=') == std::string_view::npos ? "" : std::string(pair.substr(pair.find('=') + 1));
    }
    // The last pair has no '&' after it: for "a=1" the size plus one is 4, one past the end, and
    // the minimum drops 3.
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
  }
  return std::nullopt;
}

// Port 0 lets the system pick a free port, read back below for Url(). The acceptor listens from
// here on, so a client may connect before Accept first runs.
FakeHttps::FakeHttps(net::io_context& io, const testing_support::TestCertificates& certs,
                     std::function<Answer(const Received&)> answer, bool silent)
    : tls_(ssl::context::tls_server),
      acceptor_(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)),
      answer_(std::move(answer)),
      silent_(silent) {
  tls_.use_certificate_chain_file(certs.cert_file());
  tls_.use_private_key_file(certs.key_file(), ssl::context::pem);
  port_ = acceptor_.local_endpoint().port();
  net::co_spawn(io, Accept(), net::detached);
}

net::awaitable<void> FakeHttps::Accept() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(kAsTuple);
    // Destroying the fake cancels the pending accept, which resumes here with an error and returns
    // without touching a member.
    if (ec) co_return;
    // A coroutine per connection keeps the server accepting while a silent one waits.
    net::co_spawn(acceptor_.get_executor(), Serve(std::move(socket)), net::detached);
  }
}

net::awaitable<void> FakeHttps::Serve(tcp::socket socket) {
  ssl::stream<tcp::socket> stream(std::move(socket), tls_);
  auto [handshake_ec] = co_await stream.async_handshake(ssl::stream_base::server, kAsTuple);
  // A client that rejects the certificate ends the exchange here or at the read below, before
  // anything is recorded.
  if (handshake_ec) co_return;
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  auto [read_ec, n] = co_await http::async_read(stream, buffer, request, kAsTuple);
  if (read_ec) co_return;
  Received received{
      std::string(request.method_string()), std::string(request.target()), {}, request.body(), ""};
  if (const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name)) {
    received.server_name = name;
  }
  for (const auto& field : request) {
    // Lower-case keys let tests look names up in one spelling. A repeated header keeps its last
    // value.
    received.headers[boost::algorithm::to_lower_copy(std::string(field.name_string()))] = field.value();
  }
  // Recorded ahead of the silent branch, so a request left unanswered still counts.
  requests_.push_back(received);
  if (silent_) {
    // Holds the connection open without a reply. Returning at once would close it, and the client
    // would see an end instead of reaching its deadline.
    net::steady_timer never(stream.get_executor(), std::chrono::hours(1));
    co_await never.async_wait(kAsTuple);
    co_return;
  }
  const Answer answer = answer_(received);
  http::response<http::string_body> response{static_cast<http::status>(answer.status), 11};
  response.set(http::field::content_type, "application/json");
  // Set after the default, so an answer can replace the content type.
  for (const auto& [name, value] : answer.headers) response.set(name, value);
  response.body() = answer.body;
  if (answer.close_delimited) {
    // Without prepare_payload there is no Content-Length, and closing the TCP socket directly
    // skips the TLS shutdown.
    response.version(10);
    co_await http::async_write(stream, response, kAsTuple);
    stream.next_layer().close();
    co_return;
  }
  // Adds the Content-Length. The connection then closes with the coroutine, so it serves one
  // request.
  response.prepare_payload();
  co_await http::async_write(stream, response, kAsTuple);
}

FakeProxy::FakeProxy(net::io_context& io, unsigned refusal)
    : acceptor_(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)), refusal_(refusal) {
  port_ = acceptor_.local_endpoint().port();
  net::co_spawn(io, Accept(), net::detached);
}

net::awaitable<void> FakeProxy::Accept() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(kAsTuple);
    if (ec) co_return;
    net::co_spawn(acceptor_.get_executor(), Serve(std::move(socket)), net::detached);
  }
}

net::awaitable<void> FakeProxy::Serve(tcp::socket socket) {
  // Shared because both Relay coroutines use both sockets and either may finish last.
  auto client = std::make_shared<tcp::socket>(std::move(socket));
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  auto [read_ec, n] = co_await http::async_read(*client, buffer, parser, kAsTuple);
  if (read_ec) co_return;
  const auto& request = parser.get();
  // Noted before the decision below, so refused attempts are listed too. A version of 11 gives
  // "HTTP/1.1".
  connects_.push_back(std::string(request.method_string()) + " " + std::string(request.target()) +
                      " HTTP/1." + std::to_string(request.version() % 10) + "|" +
                      std::string(request[http::field::host]));
  const std::string target(request.target());
  const size_t colon = target.rfind(':');
  if (refusal_ != 0 || request.method() != http::verb::connect || colon == std::string::npos) {
    http::response<http::empty_body> refused{static_cast<http::status>(refusal_ ? refusal_ : 400), 11};
    refused.prepare_payload();
    co_await http::async_write(*client, refused, kAsTuple);
    co_return;
  }
  // Only loopback: the tunnel goes to 127.0.0.1 whatever name was asked for.
  auto server = std::make_shared<tcp::socket>(client->get_executor());
  const auto port = static_cast<uint16_t>(std::stoi(target.substr(colon + 1)));
  const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), port);
  auto [connect_ec] = co_await server->async_connect(endpoint, kAsTuple);
  if (connect_ec) co_return;
  // Written as raw text, with no length header: the bytes after the blank line already belong to
  // the tunnel.
  co_await net::async_write(
      *client, net::buffer(std::string_view("HTTP/1.1 200 Connection established\r\n\r\n")), kAsTuple);
  // Both directions must run at once, so one is spawned and the other awaited here.
  net::co_spawn(client->get_executor(), Relay(server, client), net::detached);
  co_await Relay(client, server);
}

}  // namespace channels_test
