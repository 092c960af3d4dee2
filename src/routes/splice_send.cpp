// Zero-copy sends of embedded bytes through a pipe (vmsplice, then splice).
#include "routes/splice_send.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <fcntl.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <ctime>
#include <vector>

namespace routes {
namespace {

struct Pipe {
  int read_fd = -1;
  int write_fd = -1;
  size_t capacity = 65536;
};

// Empty pipes for reuse; each thread keeps its own, so none is shared without a lock.
thread_local std::vector<Pipe> free_pipes;

std::optional<Pipe> TakePipe() {
  if (!free_pipes.empty()) {
    Pipe p = free_pipes.back();
    free_pipes.pop_back();
    return p;
  }
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return std::nullopt;
  Pipe p{fds[0], fds[1]};
  int size = ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  if (size > 0) p.capacity = static_cast<size_t>(size);
  return p;
}

// A pipe that may still hold bytes of a broken send is closed, never reused.
void GiveBack(const Pipe& p, bool empty) {
  if (empty && free_pipes.size() < 64) {
    free_pipes.push_back(p);
    return;
  }
  ::close(p.read_fd);
  ::close(p.write_fd);
}

// splice() cannot be told MSG_NOSIGNAL: SIGPIPE is held back on this thread while it
// runs, and one it raised is taken off again, so a closed peer is just an EPIPE error.
ssize_t SpliceToSocket(int pipe_fd, int socket_fd, size_t length, bool more) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  unsigned flags = SPLICE_F_NONBLOCK | SPLICE_F_MOVE | (more ? SPLICE_F_MORE : 0);
  ssize_t n = ::splice(pipe_fd, nullptr, socket_fd, nullptr, length, flags);
  int saved = errno;
  // Also after a partial send: the kernel may have raised it before returning a count.
  sigset_t pending;
  if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
    timespec zero{};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

boost::system::error_code Errno(int value) { return {value, boost::system::system_category()}; }

// Waits until the socket takes bytes again, or for the deadline (beast's timeout then, as
// the stream's own steps report it).
net::awaitable<boost::system::error_code> WaitWritable(net::ip::tcp::socket& socket,
                                                       std::chrono::steady_clock::time_point deadline) {
  using namespace net::experimental::awaitable_operators;
  constexpr auto kTuple = net::as_tuple(net::use_awaitable);
  net::steady_timer timer(socket.get_executor(), deadline);
  auto first =
      co_await (socket.async_wait(net::ip::tcp::socket::wait_write, kTuple) || timer.async_wait(kTuple));
  if (first.index() == 1) co_return beast::error::timeout;
  co_return std::get<0>(std::get<0>(first));
}

}  // namespace

net::awaitable<std::optional<boost::system::error_code>> SpliceSend(
    net::ip::tcp::socket& socket, std::string_view head, std::string_view body,
    std::chrono::steady_clock::time_point deadline) {
  auto pipe = TakePipe();
  if (!pipe) co_return std::nullopt;
  boost::system::error_code ec;
  if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
  if (ec || head.size() > pipe->capacity) {
    GiveBack(*pipe, true);
    co_return std::nullopt;
  }
  // The head is small and changes (Date): it is copied into the empty pipe.
  if (::write(pipe->write_fd, head.data(), head.size()) != static_cast<ssize_t>(head.size())) {
    GiveBack(*pipe, false);
    co_return std::nullopt;
  }
  size_t in_pipe = head.size();
  const char* next = body.data();
  size_t left = body.size();
  for (;;) {
    while (left > 0 && in_pipe < pipe->capacity) {
      iovec iov{const_cast<char*>(next), std::min(left, pipe->capacity - in_pipe)};
      ssize_t n = ::vmsplice(pipe->write_fd, &iov, 1, SPLICE_F_NONBLOCK);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        int error = errno;
        GiveBack(*pipe, false);
        co_return Errno(error);
      }
      next += n;
      left -= static_cast<size_t>(n);
      in_pipe += static_cast<size_t>(n);
    }
    if (in_pipe == 0) break;
    if (!socket.is_open()) {
      GiveBack(*pipe, false);
      co_return Errno(EBADF);
    }
    ssize_t sent = SpliceToSocket(pipe->read_fd, socket.native_handle(), in_pipe, left > 0);
    if (sent > 0) {
      in_pipe -= static_cast<size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno == EAGAIN) {
      boost::system::error_code wait_error = co_await WaitWritable(socket, deadline);
      if (wait_error) {
        GiveBack(*pipe, false);
        co_return wait_error;
      }
      continue;
    }
    int error = sent == 0 ? EPIPE : errno;
    GiveBack(*pipe, false);
    co_return Errno(error);
  }
  GiveBack(*pipe, true);
  co_return boost::system::error_code{};
}

}  // namespace routes
