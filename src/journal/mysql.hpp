// A thin RAII layer over Connector/C's blocking API for the MySQL journal: a connection
// that keeps its server-prepared statements, rows read whole, and a transaction that rolls
// back unless committed. Every value is bound as a parameter. Failures throw Failure,
// which keeps the client's or the server's error number.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "journal/journal.hpp"

struct st_mysql;
struct st_mysql_stmt;

namespace journal::mysql {

class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& text, utils::Error::Kind kind = utils::Error::Kind::kFailed,
                   unsigned int code = 0)
      : std::runtime_error(text), kind_(kind), code_(code) {}
  utils::Error::Kind kind() const { return kind_; }
  // The client's (2000-2999) or the server's error number; 0 for the journal's own.
  unsigned int code() const { return code_; }
  // The connection went away (closed, killed, timed out): nothing more can run on it.
  bool Lost() const;
  utils::Error ToError() const { return utils::Error{.text = what(), .cause = nullptr, .kind = kind_}; }

 private:
  utils::Error::Kind kind_;
  unsigned int code_;
};

// Where to connect and how long any wait may last.
struct Settings {
  std::string host = "127.0.0.1";
  unsigned int port = 3306;
  std::string user;
  std::string password;
  std::string dbname;
  unsigned int connect_seconds = 5;
  unsigned int io_seconds = 30;
  // Names the database in error texts ("host:port/dbname").
  std::string Label() const;
};

// A value bound to a "?" placeholder; std::monostate binds NULL.
using Value = std::variant<std::monostate, int64_t, std::string_view>;

// Optional integers bind as NULL when empty.
inline Value Nullable(std::optional<int64_t> v) { return v ? Value(*v) : Value(); }

// The rows of one run of a statement, read whole (every column as text or NULL).
class Rows {
 public:
  bool Next() { return ++at_ < rows_.size(); }
  bool Empty() const { return rows_.empty(); }
  bool IsNull(int column) const { return !Cell(column); }
  int64_t Int(int column) const;
  std::optional<int64_t> OptionalInt(int column) const;
  std::string Text(int column) const { return Cell(column).value_or(""); }

 private:
  friend class Connection;
  const std::optional<std::string>& Cell(int column) const;
  std::vector<std::vector<std::optional<std::string>>> rows_;
  size_t at_ = static_cast<size_t>(-1);
};

class Connection {
 public:
  // Connects (TCP, utf8mb4, affected rows counted as matched rows); throws Failure.
  explicit Connection(const Settings& settings);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A statement of the journal's own without values (schema, transaction control).
  void Exec(std::string_view sql);
  // Runs `sql` (prepared once per connection) with `values` bound to its placeholders.
  Rows Query(std::string_view sql, const std::vector<Value>& values = {});
  // The same for a statement without rows: the rows it matched.
  int64_t Run(std::string_view sql, const std::vector<Value>& values = {});
  // The id the last INSERT run by Run gave its row.
  int64_t LastInsertId() const { return last_insert_id_; }

  // Statements that reached the server and came back (whether they worked or not).
  uint64_t answered() const { return answered_; }
  // The server's id of this connection's session.
  uint64_t ThreadId() const;

 private:
  st_mysql_stmt* Prepared(std::string_view sql);
  void Execute(st_mysql_stmt* stmt, std::string_view sql, const std::vector<Value>& values);
  [[noreturn]] void Fail(std::string_view what);
  [[noreturn]] void FailStatement(st_mysql_stmt* stmt);

  std::string label_;
  st_mysql* mysql_ = nullptr;
  std::map<std::string, st_mysql_stmt*, std::less<>> statements_;
  int64_t last_insert_id_ = 0;
  uint64_t answered_ = 0;
};

// START TRANSACTION on construction; ROLLBACK unless committed.
class Transaction {
 public:
  explicit Transaction(Connection& conn);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void Commit();

 private:
  Connection& conn_;
  bool done_ = false;
};

}  // namespace journal::mysql
