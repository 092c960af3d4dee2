// The connection pool to the shop's MySQL database (mapper::Database, one per service)
// and `Query`, the single entry for every SQL statement. Everything here runs on the
// I/O thread as coroutines (the client's non-blocking calls, mapper/async_client.hpp):
// no thread waits for the database. A database's current pool is one handle that Init2
// replaces: every operation reads it once and keeps what it read.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "utils/error.hpp"
#include "utils/net.hpp"

namespace mapper {

// A value bound to a "?" placeholder; std::monostate binds NULL.
using Value = std::variant<std::monostate, int64_t, std::string>;

// The rows of one statement, read one by one from the client's buffer (the whole result
// is read when the statement runs: iterating does no I/O). Owns a connection of the pool
// until it is destroyed (on every path), then hands it back.
class Rows {
 public:
  virtual ~Rows() = default;
  // Moves to the next row; false when the rows are exhausted or reading failed (Err).
  virtual bool Next() = 0;
  // The error that ended the rows early, if one did.
  virtual utils::Result<void> Err() const = 0;
  // Readers of column `index` (0-based) of the current row. A NULL (except for the
  // Nullable readers, which give an empty optional) or a value that does not convert
  // is an error.
  virtual utils::Result<void> ScanInt(int index, int64_t& out) = 0;
  virtual utils::Result<void> ScanNullableInt(int index, std::optional<int64_t>& out) = 0;
  virtual utils::Result<void> ScanNullableText(int index, std::optional<std::string>& out) = 0;
  virtual utils::Result<void> ScanFloat(int index, float& out) = 0;
  virtual utils::Result<void> ScanNullableFloat(int index, std::optional<float>& out) = 0;
  // The column's decimal in hundredths, exactly as its text says it (a FLOAT or DOUBLE
  // as its shortest exact form), rounded half away from zero at the third decimal and
  // held at utils::kMaxHundredths (utils/money.hpp).
  virtual utils::Result<void> ScanNullableHundredths(int index, std::optional<int64_t>& out) = 0;
  virtual utils::Result<void> ScanText(int index, std::string& out) = 0;
  // The rows a statement without a result set changed (UPDATE, INSERT, DELETE); 0 for a
  // statement with a result set. A conditional write learns from it whether it applied.
  virtual int64_t Affected() const = 0;
};

// The server and database a pool connects to.
struct Target {
  std::string host;
  unsigned int port = 3306;
  std::string dbname;
  bool operator==(const Target&) const = default;
};
// Where a pool opened from `database` would connect (an invalid address as it is written).
Target TargetOf(const config::Database& database);
// The target as one name: "host:port/dbname", an IPv6 host in brackets.
std::string NameOf(const Target& target);

// Bounds on the client's waits, in whole seconds: connecting (name lookup, TCP and
// login) and each read or write of a statement, also the wait for a free connection.
// Tests lower them.
struct Timeouts {
  unsigned int connect_seconds = 10;
  unsigned int io_seconds = 30;
};

// The shop database of one service: its current pool and the queue of its re-openings.
// Its calls run on the awaiting coroutine's executor, one thread at a time. Destroying
// it closes the pool (Close), so it goes before the I/O context its connections use.
class Database {
 public:
  // Init2 reads the database block of `config`; every pool opened is bounded by
  // `timeouts`. No pool is current until StartUp or Init2.
  explicit Database(const config::Store& config, Timeouts timeouts = {});
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Start-up step: opens and pings the pool for the settings of `loaded` (what
  // config::Store::Load returned) and prints its one console line. Never fails the
  // process.
  net::awaitable<void> StartUp(config::Config loaded);

  // Init2: re-opens the pool from the in-memory configuration; the previous pool is no
  // longer current afterwards whatever the outcome, and closes its connections as they
  // come back. Re-openings run one at a time, each from the settings current when it
  // starts, so the last to finish is the one that read the newest settings.
  [[nodiscard]] net::awaitable<utils::Result<void>> Init2();

  // Runs `statement`, binding `values` to its placeholders as parameters of a
  // server-prepared statement; a statement without values is sent as it is. Waits for a
  // free connection while the open limit is reached, at most the io timeout. Its rows, or
  // the error whose `code` is the server's error number (0 when the failure was the
  // client's or the pool's).
  [[nodiscard]] net::awaitable<utils::Result<std::unique_ptr<Rows>>> Query(std::string statement,
                                                                          std::vector<Value> values = {});

  // Whether a pool is current (the admin page's database status).
  bool HasPool() const;

  // Whether the current pool's database answers: one connection of the pool and a ping,
  // bounded by the client's timeouts; an error when there is no pool.
  [[nodiscard]] net::awaitable<utils::Result<void>> Ping();
  // The same, given up after `limit` ("no answer within N s"): the connection of a ping
  // given up is dropped.
  [[nodiscard]] net::awaitable<utils::Result<void>> Ping(std::chrono::milliseconds limit);

  // Closes the current pool, if any: idle connections at once, connections in use when
  // their results are released; no statement starts on it afterwards. Calls suspended on
  // the server (a statement, a connect, a ping) end at once with an error, and statements
  // waiting for a connection give up.
  utils::Result<void> Close();

 private:
  friend class Session;
  struct State;
  std::unique_ptr<State> state_;
};

// One connection of a database's current pool held for several statements, so that a
// batch of reads (a polling pass) costs one checkout. The pool is the one current when
// the session is made; the connection is taken at the first statement and handed back
// when the session ends. A connection that failed is dropped and the next statement
// takes a fresh one. Statements run one after another: the rows of one must be
// destroyed before the next runs. Statements of one session run one at a time.
class Session {
 public:
  explicit Session(Database& database);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // As Database::Query, on the held connection.
  [[nodiscard]] net::awaitable<utils::Result<std::unique_ptr<Rows>>> Query(std::string statement,
                                                                          std::vector<Value> values = {});
  // The shop database the session reads: where its pool connects, or without a pool
  // the configured one (whose cached records a failed switch must not take for its own).
  Target Shop() const;
  // Whether a statement of this session could not be run.
  bool Failed() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// --- Pure pieces -----------------------------------------------------------------

// Host and port of a `servername` setting: "host:port"; "host" gets 3306; empty means
// 127.0.0.1:3306; an IPv6 host is written in brackets ("[::1]:3307"), or bare without
// a port. An error when the text is not a host with a valid port.
struct ServerAddress {
  std::string host;
  unsigned int port = 3306;
};
utils::Result<ServerAddress> ParseServerName(std::string_view servername);

}  // namespace mapper
