// The pool under mapper::Database: its connections, their checkout (Lease), and
// opening one (name lookup and login over the client's non-blocking calls). Only the
// mapper's own files use it.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <mysql.h>

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "mapper/async_client.hpp"
#include "mapper/mapper.hpp"
#include "utils/error.hpp"
#include "utils/net.hpp"

namespace mapper::pool {

using client::Connection;

inline constexpr unsigned int kDefaultPort = 3306;

// An error of the pool's own, with `text` alone; and a statement's, as Query reports it.
utils::Error Plain(std::string text);
utils::Error ExecutionError(utils::Error cause, unsigned int server_code = 0);
// A server's error number as utils::Result<std::unique_ptr<Rows>> reports it: the client's own errors are 0.
unsigned int ServerCode(unsigned int code);
// The last text of a client call that failed on `conn`.
utils::Error ClientError(MYSQL* conn);

// Where a pool connects, with what login, and its limits.
struct Settings {
  std::string host;
  unsigned int port = kDefaultPort;
  std::string user;
  std::string password;
  std::string dbname;
  int64_t max_open = 0;  // 0: no limit
  size_t max_idle = 0;
  Timeouts timeouts;
};

class Pool;

// One connection taken from a pool; goes back to it when destroyed.
class Lease {
 public:
  Lease() = default;
  Lease(std::shared_ptr<Pool> pool, Connection* conn) : pool_(std::move(pool)), conn_(conn) {}
  // Borrows the connection of `holder` for one statement: handing it back only tells
  // the holder whether it broke.
  explicit Lease(Lease* holder) : conn_(holder->conn_), holder_(holder) {}
  Lease(Lease&& other) noexcept
      : pool_(std::move(other.pool_)),
        conn_(std::exchange(other.conn_, nullptr)),
        holder_(std::exchange(other.holder_, nullptr)),
        broken_(other.broken_) {}
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  explicit operator bool() const { return conn_ != nullptr; }
  MYSQL* get() const { return conn_->mysql; }
  Connection& connection() const { return *conn_; }
  bool broken() const { return broken_ || conn_->aborted; }
  void MarkBroken() { broken_ = true; }
  // Marks the connection broken when `code` says it failed.
  void Check(unsigned int code) {
    if (client::EndsSession(code)) broken_ = true;
  }

 private:
  std::shared_ptr<Pool> pool_;
  Connection* conn_ = nullptr;
  Lease* holder_ = nullptr;
  bool broken_ = false;
};

using Acquired = utils::Result<Lease>;

// Runs on one thread (the I/O thread's coroutines), so it needs no lock.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  explicit Pool(Settings settings) : settings_(std::move(settings)) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // The idle connections go with the last reference; connections in use hold one.
  ~Pool();

  // A connection of this pool: an idle one that is still open, else a new one. While
  // the open limit is reached, waits for one to come back, at most the io timeout.
  net::awaitable<Acquired> Acquire();
  void Release(Connection* conn, bool broken);
  const Settings& settings() const { return settings_; }
  // Idle connections close now; calls suspended on the server end at once.
  void Close();

 private:
  Acquired Taken(Connection* conn);
  void WakeOne();
  // The client's close sends its goodbye without waiting for an answer.
  static void Destroy(Connection* conn);
  // An idle connection that the server has closed (or that has unread data, which
  // only an error packet sent before closing can be) is not handed out.
  static bool StillOpen(MYSQL* conn);
  // The addresses of the server's host, looked up by Asio's resolver (the client's own
  // lookup would block this thread); an address as it is.
  net::awaitable<utils::Result<std::vector<std::string>>> Lookup() const;
  // Opens `conn`: each address of the host in turn until one takes the connection, as
  // the client does; the error names the host as it is written.
  net::awaitable<utils::Result<void>> Connect(Connection& conn) const;

  // A statement waiting for a connection to come back.
  struct Waiter {
    net::steady_timer timer;
    bool woken = false;
  };

  const Settings settings_;
  std::deque<Connection*> idle_;
  std::unordered_set<Connection*> in_use_;
  std::list<Waiter*> waiters_;
  int64_t open_ = 0;
  bool closed_ = false;
};

// Whether the database of `pool` answers: one of its connections and a ping.
net::awaitable<utils::Result<void>> PingOn(Pool& pool);

}  // namespace mapper::pool
