/*
 * Finds endpoints for a host and port while the calling coroutine sleeps on a timer set to the
 * deadline, not on the resolver. The resolver's handler stores its outcome in a shared Resolution
 * and cancels the timer, so an early answer wakes the coroutine at once. However the wait ends,
 * `finished` alone tells an answer from an expiry.
 */
#include "utils/lookup.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <string_view>
#include <utility>

namespace utils {

net::awaitable<LookedUp> LookUp(std::string host, uint16_t port,
                                std::chrono::steady_clock::time_point deadline) {
  using net::ip::tcp;
  boost::system::error_code not_ip;
  const net::ip::address literal = net::ip::make_address(host, not_ip);
  if (!not_ip) co_return LookedUp{{tcp::endpoint(literal, port)}, {}};

  // Shared with the resolver's handler, which may run after this coroutine has given up.
  struct Resolution {
    explicit Resolution(const net::any_io_executor& executor) : resolver(executor), done(executor) {}
    tcp::resolver resolver;
    net::steady_timer done;
    boost::system::error_code ec;
    tcp::resolver::results_type results;
    bool finished = false;
  };
  auto resolution = std::make_shared<Resolution>(co_await net::this_coro::executor);
  resolution->done.expires_at(deadline);
  // The host alone: the port is set on each address found.
  resolution->resolver.async_resolve(
      host, std::string_view(),
      [resolution](boost::system::error_code ec, tcp::resolver::results_type results) {
        resolution->ec = ec;
        resolution->results = std::move(results);
        resolution->finished = true;
        resolution->done.cancel();
      });
  // Nothing may suspend between async_resolve and this wait: a cancel that came before the wait
  // began would wake nothing, and the coroutine would sleep on to the deadline.
  co_await resolution->done.async_wait(net::as_tuple(net::use_awaitable));
  LookedUp out;
  if (!resolution->finished) {
    resolution->resolver.cancel();
    out.error = net::error::timed_out;
    co_return out;
  }
  out.error = resolution->ec;
  for (const auto& found : resolution->results) out.endpoints.emplace_back(found.endpoint().address(), port);
  co_return out;
}

}  // namespace utils
