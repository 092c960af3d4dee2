// The wait between the steps of a non-blocking client call.
#include "mapper/async_client.hpp"

#include <errmsg.h>
#include <mysqld_error.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <mutex>

namespace mapper::client {
namespace {

// MySQL 8 (from 8.0.24) tells a client whose session it ended for idling past
// wait_timeout so at the client's next statement, with this code; MariaDB just closes it
// (and uses the number for a trigger error that none of our statements meets).
constexpr unsigned int kMysqlClientInteractionTimeout = 4031;

}  // namespace

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

bool EndsSession(unsigned int code) {
  // Every client error leaves the connection in an unknown state; so do the server's
  // errors that end the session or break its packet stream.
  if (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) return true;
  switch (code) {
    case ER_CONNECTION_KILLED:
    case ER_SERVER_SHUTDOWN:
    case ER_QUERY_INTERRUPTED:
    case ER_NET_READ_ERROR:
    case ER_NET_ERROR_ON_WRITE:
    case ER_NET_PACKETS_OUT_OF_ORDER:
    case ER_NET_READ_INTERRUPTED:
    case ER_NET_WRITE_INTERRUPTED:
    case kMysqlClientInteractionTimeout:
      return true;
    default:
      return false;
  }
}

void Connection::Abort() {
  if (aborted || !mysql) return;
  aborted = true;
  const my_socket fd = mysql_get_socket(mysql);
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

net::awaitable<int> Wait(Connection& conn, int status) {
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
  const bool timed = (status & MYSQL_WAIT_TIMEOUT) != 0;
  const auto timeout = std::chrono::milliseconds(timed ? mysql_get_timeout_value_ms(conn.mysql) : 0);
  if ((status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT)) == 0 || fd < 0) {
    net::steady_timer timer(executor, timeout);
    auto [ec] = co_await timer.async_wait(net::as_tuple(net::use_awaitable));
    if (ec) conn.Abort();
    co_return ec ? kEvery : MYSQL_WAIT_TIMEOUT;
  }
  // The descriptor only borrows the client's socket: released, never closed, by Asio.
  // Its readiness is edge-triggered, so the wait on it starts right after it is
  // registered, with no suspension between them in which an edge could pass unseen;
  // the timeout cancels it from beside rather than racing it.
  struct Watch {
    Watch(const net::any_io_executor& executor, int fd) : socket(executor, fd), timer(executor) {}
    ~Watch() { socket.release(); }
    net::posix::stream_descriptor socket;
    net::steady_timer timer;
    bool expired = false;
  };
  auto watch = std::make_shared<Watch>(executor, fd);
  if (timed) {
    watch->timer.expires_after(timeout);
    watch->timer.async_wait([weak = std::weak_ptr<Watch>(watch)](boost::system::error_code ec) {
      auto alive = weak.lock();
      if (ec || !alive) return;
      alive->expired = true;
      alive->socket.cancel();
    });
  }
  const auto what = (status & MYSQL_WAIT_READ)    ? net::posix::descriptor_base::wait_read
                    : (status & MYSQL_WAIT_WRITE) ? net::posix::descriptor_base::wait_write
                                                  : net::posix::descriptor_base::wait_error;
  auto [ec] = co_await watch->socket.async_wait(what, net::as_tuple(net::use_awaitable));
  watch->timer.cancel();
  if (watch->expired) co_return MYSQL_WAIT_TIMEOUT;
  if (ec) {
    conn.Abort();
    co_return kEvery;
  }
  co_return status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT);
}

}  // namespace mapper::client
