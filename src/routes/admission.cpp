// The HTTP engine's connection admission: binding and accepting, the cap on connections
// and each peer's share, the idle and header lists that eviction picks from, and a
// connection's life from its first request to its close.
#include "routes/engine.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <sys/resource.h>

#include <algorithm>

#include "routes/connection.hpp"
#include "routes/recovery.hpp"
#include "routes/request_rules.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"

namespace routes {
namespace {

// Lets the process hold as many connections as the hard limit allows.
void RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// Drops the empty lines before a request line (a few clients send one after a body);
// how many bytes they were.
size_t SkipBlankLines(beast::flat_buffer& buffer) {
  auto data = buffer.data();
  const char* p = static_cast<const char*>(data.data());
  size_t blank = 0;
  while (blank < data.size() && (p[blank] == '\r' || p[blank] == '\n')) ++blank;
  buffer.consume(blank);
  return blank;
}

bool Transient(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
         ec == errc::no_buffer_space || ec == errc::not_enough_memory ||
         ec == net::error::connection_aborted || ec == errc::protocol_error || ec == errc::interrupted ||
         ec == net::error::try_again;
}

}  // namespace

// --- Connections -------------------------------------------------------------------------

net::awaitable<void> Engine::Session(tcp::socket socket, net::ip::address peer) {
  Connection conn(std::move(socket));
  boost::system::error_code ec;
  conn.peer = peer;
  conn.peer_text = conn.peer.to_string();
  conn.open_at = open_.insert(open_.end(), &conn);
  struct Leaving {
    Engine& engine;
    Connection& conn;
    ~Leaving() { engine.Leave(conn); }
  } leaving{*this, conn};
  // Not `while (a && co_await b)`: g++ 12 may run the co_await although the left side
  // decided.
  while (!stopping_) {
    auto awaiting = AwaitRequest(conn);  // named: g++ 12
    const bool request = co_await std::move(awaiting);
    if (!request) break;
    bool more = false;
    std::exception_ptr fault;
    conn.answering = false;
    try {
      more = co_await Exchange(conn);
    } catch (...) {
      fault = std::current_exception();
    }
    if (fault) {
      // A fault outside the handler's own recovery (or with none) costs its connection.
      co_await AnswerFault(conn, fault);
      break;
    }
    if (!more) break;
  }
  conn.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

net::awaitable<bool> Engine::AwaitRequest(Connection& conn) {
  // The idle keep-alive wait is bounded; the header's own bound starts with its first byte.
  for (size_t skipped = 0;;) {
    skipped += SkipBlankLines(conn.buffer);
    if (conn.buffer.size() != 0 || skipped > limits_.header_bytes || stopping_) break;
    if (conn.buffer.capacity() > 16 * 1024) conn.buffer.shrink_to_fit();
    conn.stream.expires_after(limits_.idle);
    SetIdle(conn, true);
    auto [ec, n] = co_await conn.stream.async_read_some(conn.buffer.prepare(2048), kTuple);
    SetIdle(conn, false);
    if (ec) break;
    conn.buffer.commit(n);
  }
  co_return conn.buffer.size() != 0;
}

void Engine::SetIdle(Connection& conn, bool idle) {
  if (conn.idle == idle) return;
  conn.idle = idle;
  if (!idle) {
    idle_.erase(conn.idle_at);
    return;
  }
  conn.idle_at = idle_.insert(idle_.end(), &conn);
  SlotFreed();
}

void Engine::SetInHeader(Connection& conn, bool in_header) {
  if (conn.in_header == in_header) return;
  conn.in_header = in_header;
  if (!in_header) {
    in_header_.erase(conn.header_at);
    return;
  }
  conn.header_at = in_header_.insert(in_header_.end(), &conn);
  SlotFreed();  // an acceptor waiting for room may now close it
}

void Engine::Leave(Connection& conn) {
  SetIdle(conn, false);
  SetInHeader(conn, false);
  if (!conn.evicted) Uncount(conn);
  open_.erase(conn.open_at);
  SlotFreed();
}

void Engine::Uncount(Connection& conn) {
  --connections_;
  auto it = peers_.find(conn.peer);
  if (it != peers_.end() && --it->second == 0) peers_.erase(it);
}

bool Engine::Evict(const std::optional<net::ip::address>& peer) {
  // Idle keep-alive connections first: their clients reconnect at no cost. Then the
  // longest header: a client's own header takes milliseconds, a trickled one the bound.
  for (std::list<Connection*>* list : {&idle_, &in_header_}) {
    auto it = std::find_if(list->begin(), list->end(), [&](Connection* c) { return !peer || c->peer == *peer; });
    if (it == list->end()) continue;
    Connection& victim = **it;
    SetIdle(victim, false);
    SetInHeader(victim, false);
    victim.evicted = true;
    Uncount(victim);
    victim.stream.close();
    return true;
  }
  return false;
}

void Engine::SlotFreed() {
  if (slot_wait_) slot_wait_->cancel();
}

// --- Accepting -----------------------------------------------------------------------------

net::awaitable<void> Engine::Serve(tcp::acceptor& acceptor) {
  size_t cap = limits_.connections;
  if (cap == 0) {
    rlimit lim{};
    cap = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 ? ConnectionCap(lim.rlim_cur) : ConnectionCap(1024);
  }
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    if (connections_ >= cap) {
      // Full: a newcomer takes the place of the longest-idle connection; with none idle
      // it waits in the backlog until a connection ends or turns idle.
      auto [wec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kTuple);
      if (wec == net::error::operation_aborted || !acceptor.is_open()) co_return;
      if (!Evict()) {
        net::steady_timer wait(co_await net::this_coro::executor, std::chrono::seconds(1));
        slot_wait_ = &wait;
        co_await wait.async_wait(kTuple);
        slot_wait_ = nullptr;
      }
      continue;
    }
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) {
      if (ec == net::error::operation_aborted) co_return;
      if (!Transient(ec)) throw boost::system::system_error(ec, "accept");
      // Out of descriptors or memory: wait for connections to end, then accept again.
      net::steady_timer timer(co_await net::this_coro::executor, backoff);
      co_await timer.async_wait(kTuple);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    boost::system::error_code ignored;
    auto remote = socket.remote_endpoint(ignored);
    net::ip::address peer = Unmapped(remote.address());
    if (limits_.per_peer != 0) {
      auto it = peers_.find(peer);
      // One address holds no more than its share, whatever the header will say.
      if (it != peers_.end() && it->second >= limits_.per_peer && !Evict(peer)) {
        socket.close(ignored);
        continue;
      }
    }
    socket.set_option(tcp::no_delay(true), ignored);
    // Whole library files fit the send buffer, so one call usually hands over an answer.
    socket.set_option(net::socket_base::send_buffer_size(1 << 20), ignored);
    ++connections_;
    ++peers_[peer];
    net::co_spawn(acceptor.get_executor(), Session(std::move(socket), peer), [](std::exception_ptr fault) {
      if (fault) ReportFault(fault, IsBrokenConnection(fault));
    });
  }
}

utils::Result<void> Engine::Listen(net::io_context& io, int64_t port,
                                   std::function<void(utils::Error)> on_end) {
  // Appended rather than ":" + ...: GCC 12 warns falsely (-Wrestrict) on that at -O3.
  std::string address(1, ':');
  address.append(std::to_string(port));
  auto fail = [&](std::string text) -> utils::Error {
    utils::PrintErr("[HTTP] " + text + "\n");
    return utils::Error{std::move(text), nullptr};
  };
  if (port < 0 || port > 65535) return fail("listen tcp " + address + ": invalid port");
  RaiseOpenFileLimit();
  acceptor_ = std::make_unique<tcp::acceptor>(io);
  tcp::acceptor& acceptor = *acceptor_;
  boost::system::error_code ec;
  // One socket for both families; a host without IPv6 gets an IPv4 socket.
  tcp::endpoint endpoint(net::ip::address_v6::any(), static_cast<uint16_t>(port));
  acceptor.open(endpoint.protocol(), ec);
  if (ec) {
    endpoint = tcp::endpoint(net::ip::address_v4::any(), static_cast<uint16_t>(port));
    acceptor.open(endpoint.protocol(), ec);
  } else {
    acceptor.set_option(net::ip::v6_only(false), ec);
  }
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen tcp " + address + ": " + ec.message());

  utils::Println("[HTTP] Listening and serving HTTP on " + address);
  net::co_spawn(io, Serve(acceptor), [on_end = std::move(on_end)](std::exception_ptr e) {
    utils::Error result{"server closed", nullptr};
    try {
      if (e) std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      result = utils::Error{ex.what(), nullptr};
    }
    if (on_end) on_end(std::move(result));
  });
  return {};
}

void Engine::Stop() {
  stopping_ = true;
  boost::system::error_code ignored;
  if (acceptor_) acceptor_->close(ignored);
  for (Connection* conn : idle_) conn->stream.close();
}

void Engine::Abort() {
  Stop();
  for (Connection* conn : open_) conn->stream.close();
}

utils::Result<void> Engine::Run(net::io_context& io, int64_t port) {
  utils::Result<void> result;
  bool done = false;
  utils::Result<void> listening = Listen(io, port, [&](utils::Error end) {
    done = true;
    result = std::move(end);
    io.stop();
  });
  if (!listening) return listening;
  // Tasks of other parts share this context; one of them failing must not end the server.
  while (!done) {
    utils::RunIo(io);
    if (!done) io.restart();
  }
  if (!result) utils::PrintErr("[HTTP] " + result.error().text + "\n");
  return result;
}

}  // namespace routes
