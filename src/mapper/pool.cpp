// The pool over MariaDB Connector/C's non-blocking calls. All of it runs on the I/O
// thread: a call that would block suspends its coroutine on the connection's socket
// (mapper/async_client.hpp).
#include "mapper/pool.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <errmsg.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "utils/lookup.hpp"

namespace mapper::pool {

using client::Drive;

utils::Error Plain(std::string text) { return utils::Error{std::move(text), nullptr}; }

utils::Error ExecutionError(utils::Error cause, unsigned int server_code) {
  utils::Error error = utils::Error::Wrap("error executing query: ", std::move(cause));
  error.code = server_code;
  return error;
}

// The client's own codes lie between these two bounds, so a lost connection (2013) gives 0, while
// a server's 1146 passes unchanged.
unsigned int ServerCode(unsigned int code) { return code >= CR_MIN_ERROR && code <= CR_MAX_ERROR ? 0 : code; }

utils::Error ClientError(MYSQL* conn) { return Plain(mysql_error(conn)); }

Pool::~Pool() {
  for (Connection* conn : idle_) Destroy(conn);
}

// Each round tries an idle connection, then a new one under the limit, then waits. The deadline is
// fixed once, so a call that is woken but finds the connection already taken queues again at the
// back with only the rest of its time.
net::awaitable<Acquired> Pool::Acquire() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(settings_.timeouts.io_seconds);
  for (;;) {
    if (closed_) co_return Plain("database is closed");
    if (!idle_.empty()) {
      Connection* conn = idle_.back();
      idle_.pop_back();
      // One the server has closed gives up its slot, and the loop goes on to the next idle one or
      // opens afresh.
      if (StillOpen(conn->mysql)) co_return Taken(conn);
      --open_;
      Destroy(conn);
      continue;
    }
    if (settings_.max_open <= 0 || open_ < settings_.max_open) break;
    auto executor = co_await net::this_coro::executor;
    Waiter waiter{net::steady_timer(executor)};
    waiter.timer.expires_at(deadline);
    auto place = waiters_.insert(waiters_.end(), &waiter);
    auto [ec] = co_await waiter.timer.async_wait(net::as_tuple(net::use_awaitable));
    if (!waiter.woken) waiters_.erase(place);  // WakeOne takes off those it wakes
    // No error means that the deadline passed; an error with `woken` set means that WakeOne
    // cancelled the timer, and the loop looks again.
    if (!ec) {
      co_return Plain(fmt::format("no free connection within {} s", settings_.timeouts.io_seconds));
    }
    if (!waiter.woken) co_return Plain("cancelled while waiting for a connection");
  }
  // Counted and listed before the first suspension of Connect: a call running meanwhile sees the
  // slot as taken, so with a limit of 5 and 4 open there is no sixth, and Close can abort the
  // connect.
  ++open_;
  auto conn = std::make_unique<Connection>();
  in_use_.insert(conn.get());
  utils::Result<void> connected = co_await Connect(*conn);
  if (!connected) {
    in_use_.erase(conn.get());
    if (conn->mysql) mysql_close(conn->mysql);
    --open_;
    // The failed connect gave its slot back, which a waiting call can now use.
    WakeOne();
    co_return connected.error();
  }
  co_return Lease(shared_from_this(), conn.release());
}

void Pool::Release(Connection* conn, bool broken) {
  in_use_.erase(conn);
  // A waiting statement gets the connection whatever the idle limit, as it would open
  // one of its own otherwise.
  bool keep = !broken && !conn->aborted && !closed_ && (!waiters_.empty() || idle_.size() < settings_.max_idle);
  if (keep) {
    idle_.push_back(conn);
  } else {
    --open_;
    Destroy(conn);
  }
  WakeOne();
}

void Pool::Close() {
  // Set first, so that the woken waiters and the connections handed back later all see it.
  closed_ = true;
  std::deque<Connection*> idle;
  idle.swap(idle_);
  // Those in use stay counted until Release: with 5 open and 3 idle, 2 remain.
  open_ -= static_cast<int64_t>(idle.size());
  for (Connection* conn : idle) Destroy(conn);
  while (!waiters_.empty()) WakeOne();
  for (Connection* conn : in_use_) {
    // Abort only shuts the socket, so the set stays unchanged under the loop. A connection outside
    // a call is left alone, and Release closes it.
    if (conn->in_call) conn->Abort();
  }
}

Acquired Pool::Taken(Connection* conn) {
  in_use_.insert(conn);
  return Lease(shared_from_this(), conn);
}

void Pool::WakeOne() {
  if (waiters_.empty()) return;
  Waiter* waiter = waiters_.front();
  waiters_.pop_front();
  waiter->woken = true;
  waiter->timer.cancel();
}

void Pool::Destroy(Connection* conn) {
  if (conn->mysql) mysql_close(conn->mysql);
  delete conn;
}

// Peeks without blocking or a round trip. A quiet idle connection has nothing to read and gives
// EAGAIN; 0 means the server closed it, and a waiting byte is something no statement asked for, so
// the connection is not reused.
bool Pool::StillOpen(MYSQL* conn) {
  char byte;
  ssize_t n = ::recv(mysql_get_socket(conn), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

net::awaitable<utils::Result<std::vector<std::string>>> Pool::Lookup() const {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(settings_.timeouts.connect_seconds);
  auto lookup = utils::LookUp(settings_.host, static_cast<uint16_t>(settings_.port), deadline);
  utils::LookedUp found = co_await std::move(lookup);  // named: g++ 12
  const boost::system::error_code ec = found.error;
  std::vector<std::string> out;
  for (const auto& entry : found.endpoints) {
    std::string text = entry.address().to_string();
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  }
  if (!ec && !out.empty()) co_return out;
  // The client's own text for a name it cannot look up, with getaddrinfo's code.
  int code = EAI_FAIL;
  if (ec == net::error::host_not_found || !ec) code = EAI_NONAME;
  if (ec == net::error::host_not_found_try_again || ec == net::error::timed_out) code = EAI_AGAIN;
  if (ec == net::error::no_data) code = EAI_NODATA;
  co_return Plain(fmt::format("Unknown server host '{}' ({})", settings_.host, code));
}

// Tries the addresses in turn, each with a new handle and the full connect timeout. On failure the
// last handle stays in `conn` for Acquire to close.
net::awaitable<utils::Result<void>> Pool::Connect(Connection& conn) const {
  client::InitLibrary();
  utils::Result<std::vector<std::string>> addresses = co_await Lookup();
  if (!addresses) co_return addresses.error();
  utils::Result<void> last;  // the last address's failure
  const Settings& s = settings_;
  for (const std::string& address : *addresses) {
    if (conn.mysql) mysql_close(conn.mysql);
    conn.mysql = mysql_init(nullptr);
    conn.aborted = false;
    if (!conn.mysql) co_return Plain("out of memory");
    unsigned int connect_timeout = s.timeouts.connect_seconds;
    unsigned int io_timeout = s.timeouts.io_seconds;
    unsigned int protocol = MYSQL_PROTOCOL_TCP;
    unsigned int local_infile = 0;  // a server must not be able to read our files
    // Needed on every new handle before the first _start call.
    mysql_options(conn.mysql, MYSQL_OPT_NONBLOCK, nullptr);
    mysql_optionsv(conn.mysql, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
    mysql_optionsv(conn.mysql, MYSQL_OPT_READ_TIMEOUT, &io_timeout);
    mysql_optionsv(conn.mysql, MYSQL_OPT_WRITE_TIMEOUT, &io_timeout);
    mysql_optionsv(conn.mysql, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_optionsv(conn.mysql, MYSQL_OPT_LOCAL_INFILE, &local_infile);
    mysql_optionsv(conn.mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    MYSQL* connected = nullptr;
    MYSQL* m = conn.mysql;
    const char* db = s.dbname.empty() ? nullptr : s.dbname.c_str();
    // The client keeps using these arguments between steps, so they live in this frame or in the
    // pool until Drive ends.
    auto start = [&] {
      return mysql_real_connect_start(&connected, m, address.c_str(), s.user.c_str(), s.password.c_str(), db,
                                      s.port, nullptr, 0);
    };
    auto cont = [&](int events) { return mysql_real_connect_cont(&connected, m, events); };
    auto call = Drive(conn, start, cont);  // named: g++ 12
    co_await std::move(call);
    if (connected) co_return utils::Result<void>{};
    std::string text = mysql_error(m);
    if (address != s.host) {
      // The client names the address it was given; the console shows the host.
      const std::string quoted = "'" + address + "'";
      if (size_t at = text.find(quoted); at != std::string::npos) text.replace(at, quoted.size(), "'" + s.host + "'");
    }
    last = Plain(std::move(text));
    if (mysql_errno(m) != CR_CONN_HOST_ERROR || conn.aborted) break;
  }
  co_return last;
}

// A lease made from another lease returns nothing itself and tells its holder of a broken
// connection; an owning one hands the connection back to the pool.
Lease::~Lease() {
  if (holder_) {
    if (broken()) holder_->MarkBroken();
    return;
  }
  if (conn_) pool_->Release(conn_, broken());
}

net::awaitable<utils::Result<void>> PingOn(Pool& pool) {
  Acquired acquired = co_await pool.Acquire();
  if (!acquired) co_return acquired.error();
  Lease& lease = *acquired;
  MYSQL* m = lease.get();
  int rc = 0;
  auto start = [&] { return mysql_ping_start(&rc, m); };
  auto cont = [&](int events) { return mysql_ping_cont(&rc, m, events); };
  auto call = Drive(lease.connection(), start, cont);  // named: g++ 12
  co_await std::move(call);
  if (rc != 0) {
    // Checked before the lease ends here, since its destructor reports broken() to the pool.
    lease.Check(mysql_errno(m));
    co_return ClientError(m);
  }
  co_return utils::Result<void>{};
}

}  // namespace mapper::pool
