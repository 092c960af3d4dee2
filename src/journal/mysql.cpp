// Connector/C's blocking calls for the MySQL journal, which runs them on the file
// workers, never on the I/O thread.
#include "journal/mysql.hpp"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <algorithm>
#include <charconv>
#include <string>

#include "mapper/async_client.hpp"
#include "utils/text.hpp"

namespace journal::mysql {
namespace {

constexpr size_t kFirstCellBytes = 64;

// The rule for a lost connection is the shop client's.
bool LostCode(unsigned int code) { return mapper::client::EndsSession(code); }

}  // namespace

// Code 0, which the journal's own failures carry, lies outside the client range and matches none
// of the server codes, so those failures do not count as a lost connection.
bool Failure::Lost() const { return LostCode(code_); }

std::string Settings::Label() const { return host + ":" + std::to_string(port) + "/" + dbname; }

// Cells arrive as text, so the whole cell must parse: "12" gives 12, while "12a", an empty text or
// a number beyond int64_t throws.
int64_t Rows::Int(int column) const {
  const std::optional<std::string>& cell = Cell(column);
  if (!cell) throw Failure("column " + std::to_string(column) + " is NULL, not an integer");
  int64_t out = 0;
  auto [end, ec] = std::from_chars(cell->data(), cell->data() + cell->size(), out);
  if (ec != std::errc() || end != cell->data() + cell->size()) {
    throw Failure("column " + std::to_string(column) + " is not an integer: " + *cell);
  }
  return out;
}

std::optional<int64_t> Rows::OptionalInt(int column) const {
  if (IsNull(column)) return std::nullopt;
  return Int(column);
}

// at_ starts at the largest size_t and the first Next() wraps it to 0; a read before that throws
// std::out_of_range from at() instead of touching memory outside the rows.
const std::optional<std::string>& Rows::Cell(int column) const {
  const auto& row = rows_.at(at_);
  return row.at(static_cast<size_t>(column));
}

Connection::Connection(const Settings& settings) : label_(settings.Label()) {
  mapper::client::InitLibrary();
  mysql_ = mysql_init(nullptr);
  if (!mysql_) throw Failure(label_ + ": out of memory");
  unsigned int connect_timeout = settings.connect_seconds;
  unsigned int io_timeout = settings.io_seconds;
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  unsigned int local_infile = 0;  // a server must not be able to read our files
  mysql_optionsv(mysql_, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  mysql_optionsv(mysql_, MYSQL_OPT_READ_TIMEOUT, &io_timeout);
  mysql_optionsv(mysql_, MYSQL_OPT_WRITE_TIMEOUT, &io_timeout);
  mysql_optionsv(mysql_, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(mysql_, MYSQL_OPT_LOCAL_INFILE, &local_infile);
  mysql_optionsv(mysql_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // Read committed: a pass's cursor check and the outbox's claims lock the rows they
  // read, not the gaps between them. A lock wait ends well before the read timeout.
  mysql_optionsv(mysql_, MYSQL_INIT_COMMAND, "SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED");
  mysql_optionsv(mysql_, MYSQL_INIT_COMMAND, "SET SESSION innodb_lock_wait_timeout = 10");
  // A client gone silent inside a transaction (its host cut off, its process frozen)
  // would keep its locks, the sender lease's row among them, for the server's default
  // wait of 8 hours, and no standby could take over: the server waits no longer for us
  // than we wait for it. An idle connection it ends so is opened again at the next call.
  const std::string wait = "SET SESSION wait_timeout = " + std::to_string(std::max(io_timeout, 1u));
  mysql_optionsv(mysql_, MYSQL_INIT_COMMAND, wait.c_str());
  // CLIENT_FOUND_ROWS: an UPDATE reports the rows it matched, also those it left as they
  // were, so that "no such row" and "nothing to change" are told apart.
  if (!mysql_real_connect(mysql_, settings.host.c_str(), settings.user.c_str(), settings.password.c_str(),
                          settings.dbname.c_str(), settings.port, nullptr, CLIENT_FOUND_ROWS)) {
    Failure failure(label_ + ": " + mysql_error(mysql_), utils::Error::Kind::kFailed, mysql_errno(mysql_));
    mysql_close(mysql_);
    mysql_ = nullptr;
    throw failure;
  }
}

Connection::~Connection() {
  for (auto& [sql, stmt] : statements_) mysql_stmt_close(stmt);
  if (mysql_) mysql_close(mysql_);
}

uint64_t Connection::ThreadId() const { return mysql_thread_id(mysql_); }

void Connection::Fail(std::string_view what) {
  throw Failure(label_ + ": " + std::string(what) + mysql_error(mysql_), utils::Error::Kind::kFailed,
                mysql_errno(mysql_));
}

void Connection::FailStatement(st_mysql_stmt* stmt) {
  const unsigned int code = mysql_stmt_errno(stmt);
  if (!LostCode(code)) ++answered_;
  throw Failure(label_ + ": " + mysql_stmt_error(stmt), utils::Error::Kind::kFailed, code);
}

void Connection::Exec(std::string_view sql) {
  if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) {
    if (!LostCode(mysql_errno(mysql_))) ++answered_;
    Fail("");
  }
  ++answered_;
  // A result left unread would make the next command on this connection fail as out of sync.
  if (MYSQL_RES* result = mysql_store_result(mysql_)) mysql_free_result(result);
}

st_mysql_stmt* Connection::Prepared(std::string_view sql) {
  // The SQL text is the key, so callers keep it constant and bind what varies; each new text would
  // leave one more statement open on the server until the connection closes.
  if (auto found = statements_.find(sql); found != statements_.end()) return found->second;
  MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
  if (!stmt) Fail("out of memory: ");
  if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
    // The error text lives in the statement, so the failure is built first and the statement
    // closed after. It never enters the map, and a later call prepares it afresh.
    try {
      FailStatement(stmt);
    } catch (...) {
      mysql_stmt_close(stmt);
      throw;
    }
  }
  ++answered_;
  statements_.emplace(std::string(sql), stmt);
  return stmt;
}

void Connection::Execute(st_mysql_stmt* stmt, std::string_view sql, const std::vector<Value>& values) {
  if (mysql_stmt_param_count(stmt) != values.size()) {
    throw Failure(label_ + ": " + std::to_string(values.size()) +
                  " values for the placeholders of: " + std::string(sql));
  }
  std::vector<MYSQL_BIND> binds(values.size());
  std::vector<long long> ints(values.size());
  // Every text the journal stores is UTF-8: a utf8mb4 column refuses other bytes, which
  // would fail the whole write (a pass, for a shop's GBK name), so they go as U+FFFD.
  std::vector<std::string> mended;
  mended.reserve(values.size());  // the binds point into it
  for (size_t i = 0; i < values.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    if (const int64_t* n = std::get_if<int64_t>(&values[i])) {
      ints[i] = *n;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &ints[i];
    } else if (const std::string_view* given = std::get_if<std::string_view>(&values[i])) {
      const std::string_view text =
          utils::IsUtf8(*given) ? *given : mended.emplace_back(utils::Utf8Text(*given));
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(text.data());
      b.buffer_length = text.size();
    } else {
      b.buffer_type = MYSQL_TYPE_NULL;
    }
  }
  if (!binds.empty() && mysql_stmt_bind_param(stmt, binds.data())) FailStatement(stmt);
  if (mysql_stmt_execute(stmt) != 0) FailStatement(stmt);
  ++answered_;
}

Rows Connection::Query(std::string_view sql, const std::vector<Value>& values) {
  MYSQL_STMT* stmt = Prepared(sql);
  Execute(stmt, sql, values);
  Rows rows;
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
  if (!meta) return rows;
  const unsigned int columns = mysql_num_fields(meta);
  mysql_free_result(meta);
  // Every column as text, into a small buffer first; a longer value (a body) is read
  // again whole once its length is known.
  std::vector<std::string> buffers(columns, std::string(kFirstCellBytes, '\0'));
  std::vector<unsigned long> lengths(columns);
  std::vector<my_bool> nulls(columns);
  std::vector<my_bool> errors(columns);
  std::vector<MYSQL_BIND> binds(columns);
  for (unsigned int i = 0; i < columns; ++i) {
    binds[i].buffer_type = MYSQL_TYPE_STRING;
    binds[i].buffer = buffers[i].data();
    binds[i].buffer_length = buffers[i].size();
    binds[i].length = &lengths[i];
    binds[i].is_null = &nulls[i];
    binds[i].error = &errors[i];
  }
  // Frees the result on every way out, a throw included, so that the cached statement can be
  // executed again.
  struct FreeResult {
    MYSQL_STMT* stmt;
    ~FreeResult() { mysql_stmt_free_result(stmt); }
  } free_result{stmt};
  if (mysql_stmt_bind_result(stmt, binds.data())) FailStatement(stmt);
  if (mysql_stmt_store_result(stmt)) FailStatement(stmt);
  for (;;) {
    const int fetched = mysql_stmt_fetch(stmt);
    if (fetched == MYSQL_NO_DATA) break;
    // MYSQL_DATA_TRUNCATED falls through on purpose: the row is there, but some value was longer
    // than its buffer.
    if (fetched == 1) FailStatement(stmt);
    auto& row = rows.rows_.emplace_back(columns);
    for (unsigned int i = 0; i < columns; ++i) {
      if (nulls[i]) continue;
      // The length is that of the full value even when it was cut. A body of 5000 bytes gets a
      // 5000-byte cell, filled by the second read from offset 0; one of exactly 64 is copied from
      // the buffer.
      std::string& cell = row[i].emplace(lengths[i], '\0');
      if (lengths[i] <= buffers[i].size()) {
        cell.assign(buffers[i].data(), lengths[i]);
        continue;
      }
      MYSQL_BIND whole{};
      unsigned long length = 0;
      whole.buffer_type = MYSQL_TYPE_STRING;
      whole.buffer = cell.data();
      whole.buffer_length = cell.size();
      whole.length = &length;
      if (mysql_stmt_fetch_column(stmt, &whole, i, 0)) FailStatement(stmt);
    }
  }
  // Nothing here refers to the statement any more, so a caller may run others while walking the
  // rows, as Due does with Claim.
  return rows;
}

int64_t Connection::Run(std::string_view sql, const std::vector<Value>& values) {
  MYSQL_STMT* stmt = Prepared(sql);
  Execute(stmt, sql, values);
  // Each Run overwrites this, so the id must be read before the next one; RecordAlert takes it
  // before storing its state. For an INSERT of several rows it is the id of the first.
  last_insert_id_ = static_cast<int64_t>(mysql_stmt_insert_id(stmt));
  return static_cast<int64_t>(mysql_stmt_affected_rows(stmt));
}

Transaction::Transaction(Connection& conn) : conn_(conn) { conn_.Exec("START TRANSACTION"); }

// Runs while a failure unwinds, so it must not throw. After a refusal With returns the connection
// to the pool, and this rollback has by then ended the transaction and released its locks.
Transaction::~Transaction() {
  if (done_) return;
  try {
    conn_.Exec("ROLLBACK");
  } catch (const Failure&) {
    // The connection is dropped with the failure that brought us here.
  }
}

void Transaction::Commit() {
  conn_.Exec("COMMIT");
  // Set only once the server has confirmed, so a COMMIT that throws is still followed by a
  // ROLLBACK.
  done_ = true;
}

}  // namespace journal::mysql
