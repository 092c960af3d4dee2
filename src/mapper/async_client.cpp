// The wait between the steps of a non-blocking client call.
#include "mapper/async_client.hpp"

#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>

namespace mapper::client {

void Connection::Abort() {
  if (aborted || !mysql) return;
  aborted = true;
  const my_socket fd = mysql_get_socket(mysql);
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

net::awaitable<int> Wait(Connection& conn, int status) {
  using namespace net::experimental::awaitable_operators;
  constexpr int kEvery = MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT | MYSQL_WAIT_TIMEOUT;
  // A call resumed after Abort fails on its socket, or gives up on its timeout.
  if (conn.aborted) co_return kEvery;
  // A coroutine already cancelled would throw at its next wait, leaving the call
  // suspended inside the client: end the call instead.
  net::cancellation_state cancelled = co_await net::this_coro::cancellation_state;
  if (cancelled.cancelled() != net::cancellation_type::none) {
    conn.Abort();
    co_return kEvery;
  }
  const my_socket fd = mysql_get_socket(conn.mysql);
  auto executor = co_await net::this_coro::executor;
  net::steady_timer timer(executor);
  const bool timed = (status & MYSQL_WAIT_TIMEOUT) != 0;
  timer.expires_after(timed ? std::chrono::milliseconds(mysql_get_timeout_value_ms(conn.mysql))
                            : std::chrono::steady_clock::duration::max() / 2);
  if ((status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT)) == 0 || fd < 0) {
    auto [ec] = co_await timer.async_wait(net::as_tuple(net::use_awaitable));
    if (ec) conn.Abort();
    co_return ec ? kEvery : MYSQL_WAIT_TIMEOUT;
  }
  // The descriptor only borrows the client's socket: released, never closed, by Asio.
  net::posix::stream_descriptor socket(executor, fd);
  struct Release {
    net::posix::stream_descriptor& socket;
    ~Release() { socket.release(); }
  } release{socket};
  const auto what = (status & MYSQL_WAIT_READ)    ? net::posix::descriptor_base::wait_read
                    : (status & MYSQL_WAIT_WRITE) ? net::posix::descriptor_base::wait_write
                                                  : net::posix::descriptor_base::wait_error;
  auto ready = socket.async_wait(what, net::as_tuple(net::use_awaitable));
  auto expired = timer.async_wait(net::as_tuple(net::use_awaitable));
  auto first = co_await (std::move(ready) || std::move(expired));
  if (first.index() == 0) {
    auto [ec] = std::get<0>(first);
    if (ec) {
      conn.Abort();
      co_return kEvery;
    }
    co_return status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT);
  }
  auto [ec] = std::get<1>(first);
  if (ec) {
    conn.Abort();
    co_return kEvery;
  }
  co_return MYSQL_WAIT_TIMEOUT;
}

}  // namespace mapper::client
