// The connection pool over MariaDB Connector/C's non-blocking calls, and `Query`. All of
// it runs on the I/O thread: a call that would block suspends its coroutine on the
// connection's socket (mapper/async_client.hpp), so the pool needs no lock.
#include "mapper/mapper.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <errmsg.h>
#include <fmt/format.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "config/config.hpp"
#include "mapper/async_client.hpp"
#include "utils/escape.hpp"
#include "utils/log.hpp"
#include "utils/lookup.hpp"
#include "utils/money.hpp"

namespace mapper {
namespace {

using client::Connection;
using client::Drive;

constexpr unsigned int kDefaultPort = 3306;

utils::Error Plain(std::string text) { return utils::Error{std::move(text), nullptr}; }

utils::Error ExecutionError(utils::Error cause) { return utils::Error::Wrap("error executing query: ", std::move(cause)); }

// Errors after which a connection cannot be trusted with another statement.
bool BreaksConnection(unsigned int code) {
  return (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) || code == ER_CONNECTION_KILLED ||
         code == ER_SERVER_SHUTDOWN || code == ER_NET_READ_ERROR || code == ER_NET_ERROR_ON_WRITE ||
         code == ER_NET_PACKETS_OUT_OF_ORDER || code == ER_NET_READ_INTERRUPTED || code == ER_NET_WRITE_INTERRUPTED;
}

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
    if (BreaksConnection(code)) broken_ = true;
  }

 private:
  std::shared_ptr<Pool> pool_;
  Connection* conn_ = nullptr;
  Lease* holder_ = nullptr;
  bool broken_ = false;
};

struct Acquired {
  Lease lease;
  utils::MaybeError error;
};

// A server's error number as QueryResult reports it: the client's own errors are 0.
unsigned int ServerCode(unsigned int code) { return code >= CR_MIN_ERROR && code <= CR_MAX_ERROR ? 0 : code; }

// The last text of a client call that failed on `conn`.
utils::Error ClientError(MYSQL* conn) { return Plain(mysql_error(conn)); }

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  explicit Pool(Settings settings) : settings_(std::move(settings)) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The idle connections go with the last reference; connections in use hold one.
  ~Pool() {
    for (Connection* conn : idle_) Destroy(conn);
  }

  // A connection of this pool: an idle one that is still open, else a new one. While
  // the open limit is reached, waits for one to come back, at most the io timeout.
  net::awaitable<Acquired> Acquire() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(settings_.timeouts.io_seconds);
    for (;;) {
      if (closed_) co_return Acquired{{}, Plain("database is closed")};
      if (!idle_.empty()) {
        Connection* conn = idle_.back();
        idle_.pop_back();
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
      if (!ec) {
        co_return Acquired{{}, Plain(fmt::format("no free connection within {} s", settings_.timeouts.io_seconds))};
      }
      if (!waiter.woken) co_return Acquired{{}, Plain("cancelled while waiting for a connection")};
    }
    ++open_;
    auto conn = std::make_unique<Connection>();
    in_use_.insert(conn.get());
    utils::MaybeError error = co_await Connect(*conn);
    if (error) {
      in_use_.erase(conn.get());
      if (conn->mysql) mysql_close(conn->mysql);
      --open_;
      WakeOne();
      co_return Acquired{{}, std::move(error)};
    }
    co_return Acquired{Lease(shared_from_this(), conn.release()), std::nullopt};
  }

  void Release(Connection* conn, bool broken) {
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

  const Settings& settings() const { return settings_; }

  // Idle connections close now; calls suspended on the server end at once.
  void Close() {
    closed_ = true;
    std::deque<Connection*> idle;
    idle.swap(idle_);
    open_ -= static_cast<int64_t>(idle.size());
    for (Connection* conn : idle) Destroy(conn);
    while (!waiters_.empty()) WakeOne();
    for (Connection* conn : in_use_) {
      if (conn->in_call) conn->Abort();
    }
  }

 private:
  Acquired Taken(Connection* conn) {
    in_use_.insert(conn);
    return Acquired{Lease(shared_from_this(), conn), std::nullopt};
  }

  void WakeOne() {
    if (waiters_.empty()) return;
    Waiter* waiter = waiters_.front();
    waiters_.pop_front();
    waiter->woken = true;
    waiter->timer.cancel();
  }

  // The client's close sends its goodbye without waiting for an answer.
  static void Destroy(Connection* conn) {
    if (conn->mysql) mysql_close(conn->mysql);
    delete conn;
  }

  // An idle connection that the server has closed (or that has unread data, which
  // only an error packet sent before closing can be) is not handed out.
  static bool StillOpen(MYSQL* conn) {
    char byte;
    ssize_t n = ::recv(mysql_get_socket(conn), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  // The addresses of the server's host, looked up by Asio's resolver (the client's own
  // lookup would block this thread); an address as it is.
  net::awaitable<std::vector<std::string>> Lookup(utils::MaybeError& error) const {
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
    error = Plain(fmt::format("Unknown server host '{}' ({})", settings_.host, code));
    co_return out;
  }

  // Opens `conn`: each address of the host in turn until one takes the connection, as
  // the client does; the error names the host as it is written.
  net::awaitable<utils::MaybeError> Connect(Connection& conn) const {
    static std::once_flag library_once;
    std::call_once(library_once, [] { mysql_library_init(0, nullptr, nullptr); });
    utils::MaybeError error;
    std::vector<std::string> addresses = co_await Lookup(error);
    if (error) co_return error;
    const Settings& s = settings_;
    for (const std::string& address : addresses) {
      if (conn.mysql) mysql_close(conn.mysql);
      conn.mysql = mysql_init(nullptr);
      conn.aborted = false;
      if (!conn.mysql) co_return Plain("out of memory");
      unsigned int connect_timeout = s.timeouts.connect_seconds;
      unsigned int io_timeout = s.timeouts.io_seconds;
      unsigned int protocol = MYSQL_PROTOCOL_TCP;
      unsigned int local_infile = 0;  // a server must not be able to read our files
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
      auto start = [&] {
        return mysql_real_connect_start(&connected, m, address.c_str(), s.user.c_str(), s.password.c_str(), db,
                                        s.port, nullptr, 0);
      };
      auto cont = [&](int events) { return mysql_real_connect_cont(&connected, m, events); };
      auto call = Drive(conn, start, cont);  // named: g++ 12
      co_await std::move(call);
      if (connected) co_return std::nullopt;
      std::string text = mysql_error(m);
      if (address != s.host) {
        // The client names the address it was given; the console shows the host.
        const std::string quoted = "'" + address + "'";
        if (size_t at = text.find(quoted); at != std::string::npos) text.replace(at, quoted.size(), "'" + s.host + "'");
      }
      error = Plain(std::move(text));
      if (mysql_errno(m) != CR_CONN_HOST_ERROR || conn.aborted) break;
    }
    co_return error;
  }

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

Lease::~Lease() {
  if (holder_) {
    if (broken()) holder_->MarkBroken();
    return;
  }
  if (conn_) pool_->Release(conn_, broken());
}

// --- Rows ------------------------------------------------------------------------------

// One column of the current row as text, or NULL. A FLOAT or DOUBLE column read in
// binary also has its value: the text is then its shortest exact form.
struct Cell {
  const char* data = nullptr;
  size_t size = 0;
  bool null = true;
  std::optional<double> binary;
  std::string_view text() const { return {data, size}; }
};

// Scanning shared by both protocols: every value arrives as text or NULL.
class RowsBase : public Rows {
 public:
  utils::MaybeError Err() const override { return err_; }

  utils::MaybeError ScanInt(int index, int64_t& out) override {
    Cell cell;
    if (auto e = Column(index, cell)) return e;
    if (cell.null) return ScanError(index, "converting NULL to int64 is unsupported");
    return Parse(index, cell, "int64", out);
  }

  utils::MaybeError ScanNullableInt(int index, std::optional<int64_t>& out) override {
    Cell cell;
    if (auto e = Column(index, cell)) return e;
    if (cell.null) {
      out.reset();
      return std::nullopt;
    }
    int64_t value = 0;
    if (auto e = Parse(index, cell, "int64", value)) return e;
    out = value;
    return std::nullopt;
  }

  utils::MaybeError ScanFloat(int index, float& out) override {
    Cell cell;
    if (auto e = Column(index, cell)) return e;
    if (cell.null) return ScanError(index, "converting NULL to float32 is unsupported");
    if (cell.binary) {
      float value = static_cast<float>(*cell.binary);
      if (std::isinf(value) && !std::isinf(*cell.binary)) {
        return ScanError(index, fmt::format("converting \"{}\" to float32: value out of range", cell.text()));
      }
      out = value;
      return std::nullopt;
    }
    // from_chars rounds the decimal text straight to the nearest float.
    return Parse(index, cell, "float32", out);
  }

  utils::MaybeError ScanNullableFloat(int index, std::optional<float>& out) override {
    Cell cell;
    if (auto e = Column(index, cell)) return e;
    if (cell.null) {
      out.reset();
      return std::nullopt;
    }
    float value = 0;
    if (auto e = ScanFloat(index, value)) return e;
    out = value;
    return std::nullopt;
  }

  utils::MaybeError ScanNullableHundredths(int index, std::optional<int64_t>& out) override {
    Cell cell;
    if (auto e = Column(index, cell)) return e;
    if (cell.null) {
      out.reset();
      return std::nullopt;
    }
    std::optional<int64_t> hundredths = utils::ParseHundredths(cell.text());
    if (!hundredths)
      return ScanError(index, fmt::format("converting \"{}\" to hundredths: invalid syntax", cell.text()));
    out = *hundredths;
    return std::nullopt;
  }

  utils::MaybeError ScanNullableText(int index, std::optional<std::string>& out) override {
    Cell cell;
    if (auto e = Column(index, cell)) return e;
    if (cell.null) {
      out.reset();
    } else {
      out.emplace(cell.data, cell.size);
    }
    return std::nullopt;
  }

  utils::MaybeError ScanText(int index, std::string& out) override {
    Cell cell;
    if (auto e = Column(index, cell)) return e;
    if (cell.null) return ScanError(index, "converting NULL to string is unsupported");
    out.assign(cell.data, cell.size);
    return std::nullopt;
  }

 protected:
  virtual bool HasRow() const = 0;
  virtual Cell At(int index) const = 0;

  std::vector<std::string> names_;
  utils::MaybeError err_;

 private:
  utils::MaybeError Column(int index, Cell& cell) const {
    if (!HasRow()) return Plain("scan called without a row");
    if (index < 0 || static_cast<size_t>(index) >= names_.size()) {
      return Plain(fmt::format("scan of column index {}: the result has {} columns", index, names_.size()));
    }
    cell = At(index);
    return std::nullopt;
  }

  // The whole text as a number of type T, or an error; `out` is unchanged on error.
  template <class T>
  utils::MaybeError Parse(int index, const Cell& cell, std::string_view type_name, T& out) const {
    T value{};
    auto [end, ec] = std::from_chars(cell.data, cell.data + cell.size, value);
    if (ec != std::errc{} || end != cell.data + cell.size) {
      return ScanError(index, fmt::format("converting \"{}\" to {}: {}", cell.text(), type_name,
                                          ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
    }
    out = value;
    return std::nullopt;
  }

  utils::MaybeError ScanError(int index, std::string_view what) const {
    return Plain(fmt::format("scan error on column index {}, name \"{}\": {}", index, names_[index], what));
  }
};

// Rows of a statement sent as text, stored whole when it ran (mysql_store_result).
class TextRows final : public RowsBase {
 public:
  TextRows(Lease lease, MYSQL_RES* result) : lease_(std::move(lease)), result_(result) {
    if (!result_) affected_ = static_cast<int64_t>(mysql_affected_rows(lease_.get()));
    if (result_) {
      unsigned int n = mysql_num_fields(result_);
      MYSQL_FIELD* fields = mysql_fetch_fields(result_);
      for (unsigned int i = 0; i < n; ++i) names_.emplace_back(fields[i].name, fields[i].name_length);
    }
  }

  ~TextRows() override {
    if (result_) mysql_free_result(result_);
  }

  bool Next() override {
    row_ = nullptr;
    if (!result_ || done_) return false;
    row_ = mysql_fetch_row(result_);
    if (!row_) {
      done_ = true;
      return false;
    }
    lengths_ = mysql_fetch_lengths(result_);
    return true;
  }

  int64_t Affected() const override { return affected_; }

 protected:
  bool HasRow() const override { return row_ != nullptr; }
  Cell At(int index) const override {
    if (!row_[index]) return {};
    return {row_[index], lengths_[index], false, std::nullopt};
  }

 private:
  Lease lease_;
  MYSQL_RES* result_;
  MYSQL_ROW row_ = nullptr;
  unsigned long* lengths_ = nullptr;
  bool done_ = false;
  int64_t affected_ = 0;
};

// Rows of a server-prepared statement, stored whole when it ran and fetched from the
// client's buffer. Columns are fetched as text (the client converts integers and
// decimals exactly), except FLOAT and DOUBLE: the client's text for those keeps only 6
// or 15 significant digits, so they are fetched in binary and written out here in their
// shortest exact form.
class StmtRows final : public RowsBase {
 public:
  StmtRows(Lease lease, MYSQL_STMT* stmt) : lease_(std::move(lease)), stmt_(stmt) {}

  // The rows are read already: closing only sends the server one short packet, which
  // a socket's buffer always takes (or fails at once on a connection that is down).
  ~StmtRows() override {
    if (mysql_stmt_close(stmt_) != 0) lease_.MarkBroken();
  }

  // Prepares the statement, binds `values` to its placeholders, runs it, reads its
  // whole result and binds the result columns; the client's error on failure.
  net::awaitable<utils::MaybeError> Execute(const std::string& statement, const std::vector<Value>& values) {
    Connection& conn = lease_.connection();
    MYSQL_STMT* stmt = stmt_;
    int rc = 0;
    {
      auto start = [&] { return mysql_stmt_prepare_start(&rc, stmt, statement.data(), statement.size()); };
      auto cont = [&](int events) { return mysql_stmt_prepare_cont(&rc, stmt, events); };
      auto call = Drive(conn, start, cont);  // named: g++ 12
      co_await std::move(call);
    }
    if (rc != 0) co_return StmtError();
    unsigned long expected = mysql_stmt_param_count(stmt_);
    if (expected != values.size())
      co_return Plain(fmt::format("expected {} arguments, got {}", expected, values.size()));
    std::vector<MYSQL_BIND> params(values.size(), MYSQL_BIND{});
    std::vector<unsigned long> lengths(values.size(), 0);
    for (size_t i = 0; i < values.size(); ++i) {
      MYSQL_BIND& p = params[i];
      if (const auto* number = std::get_if<int64_t>(&values[i])) {
        p.buffer_type = MYSQL_TYPE_LONGLONG;
        p.buffer = const_cast<int64_t*>(number);
      } else if (const auto* text = std::get_if<std::string>(&values[i])) {
        p.buffer_type = MYSQL_TYPE_STRING;
        p.buffer = const_cast<char*>(text->data());
        p.buffer_length = text->size();
        lengths[i] = text->size();
        p.length = &lengths[i];
      } else {
        p.buffer_type = MYSQL_TYPE_NULL;
      }
    }
    if (mysql_stmt_bind_param(stmt_, params.data()) != 0) co_return StmtError();
    {
      auto start = [&] { return mysql_stmt_execute_start(&rc, stmt); };
      auto cont = [&](int events) { return mysql_stmt_execute_cont(&rc, stmt, events); };
      auto call = Drive(conn, start, cont);  // named: g++ 12
      co_await std::move(call);
    }
    if (rc != 0) co_return StmtError();
    if (mysql_stmt_field_count(stmt) == 0) affected_ = static_cast<int64_t>(mysql_stmt_affected_rows(stmt));
    {
      auto start = [&] { return mysql_stmt_store_result_start(&rc, stmt); };
      auto cont = [&](int events) { return mysql_stmt_store_result_cont(&rc, stmt, events); };
      auto call = Drive(conn, start, cont);  // named: g++ 12
      co_await std::move(call);
    }
    if (rc != 0) co_return StmtError();
    co_return BindColumns();
  }


  bool Next() override {
    has_row_ = false;
    if (names_.empty() || done_) return false;
    int rc = mysql_stmt_fetch(stmt_);
    if (rc == MYSQL_NO_DATA) {
      done_ = true;
      return false;
    }
    if (rc == MYSQL_DATA_TRUNCATED) {
      if (auto error = Refetch()) return Fail(std::move(*error));
    } else if (rc != 0) {
      return Fail(StmtError());
    }
    has_row_ = true;
    return true;
  }

  int64_t Affected() const override { return affected_; }
  // The server's error number of the failure Execute returned (0: the client's).
  unsigned int server_code() const { return server_code_; }

 protected:
  bool HasRow() const override { return has_row_; }
  Cell At(int index) const override {
    if (nulls_[index]) return {};
    const std::string& buffer = buffers_[index];
    if (kinds_[index] == Kind::kText) return {buffer.data(), lengths_[index], false, std::nullopt};
    double value = 0;
    if (kinds_[index] == Kind::kFloat) {
      float f = 0;
      std::memcpy(&f, buffer.data(), sizeof f);
      value = f;
      FormatShortest(index, f);
    } else {
      std::memcpy(&value, buffer.data(), sizeof value);
      FormatShortest(index, value);
    }
    const std::string& text = texts_[index];
    return {text.data(), text.size(), false, value};
  }

 private:
  enum class Kind { kText, kFloat, kDouble };

  template <class T>
  void FormatShortest(int index, T value) const {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    texts_[index].assign(buf, ec == std::errc{} ? end : buf);
  }

  // The client reports some failures (a row that ends in an error packet) on the
  // connection rather than on the statement.
  utils::Error StmtError() {
    unsigned int code = mysql_stmt_errno(stmt_);
    std::string text = mysql_stmt_error(stmt_);
    if (code == 0) {
      code = mysql_errno(lease_.get());
      text = mysql_error(lease_.get());
    }
    lease_.Check(code);
    server_code_ = ServerCode(code);
    if (text.empty()) text = "unknown client error";
    return Plain(std::move(text));
  }

  bool Fail(utils::Error error) {
    done_ = true;
    err_ = std::move(error);
    return false;
  }

  // Binds every result column as text; nothing to bind without a result set (an update).
  utils::MaybeError BindColumns() {
    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt_);
    if (!meta) return std::nullopt;
    unsigned int n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    for (unsigned int i = 0; i < n; ++i) names_.emplace_back(fields[i].name, fields[i].name_length);
    kinds_.assign(n, Kind::kText);
    for (unsigned int i = 0; i < n; ++i) {
      if (fields[i].type == MYSQL_TYPE_FLOAT) kinds_[i] = Kind::kFloat;
      if (fields[i].type == MYSQL_TYPE_DOUBLE) kinds_[i] = Kind::kDouble;
    }
    mysql_free_result(meta);
    binds_.assign(n, MYSQL_BIND{});
    buffers_.assign(n, std::string(64, '\0'));
    texts_.assign(n, std::string());
    lengths_.assign(n, 0);
    nulls_.assign(n, 0);
    errors_.assign(n, 0);
    for (unsigned int i = 0; i < n; ++i) Point(i);
    if (mysql_stmt_bind_result(stmt_, binds_.data()) != 0) return StmtError();
    return std::nullopt;
  }

  void Point(unsigned int i) {
    MYSQL_BIND& b = binds_[i];
    b = MYSQL_BIND{};
    b.buffer_type = kinds_[i] == Kind::kFloat    ? MYSQL_TYPE_FLOAT
                    : kinds_[i] == Kind::kDouble ? MYSQL_TYPE_DOUBLE
                                                 : MYSQL_TYPE_STRING;
    b.buffer = buffers_[i].data();
    b.buffer_length = buffers_[i].size();
    b.length = &lengths_[i];
    b.is_null = &nulls_[i];
    b.error = &errors_[i];
  }

  // Grows the buffers of the columns that did not fit and reads them again; the
  // larger buffers serve the following rows too.
  utils::MaybeError Refetch() {
    for (unsigned int i = 0; i < binds_.size(); ++i) {
      if (nulls_[i] || lengths_[i] <= buffers_[i].size()) continue;
      buffers_[i].assign(lengths_[i] + 1, '\0');
      Point(i);
      if (mysql_stmt_fetch_column(stmt_, &binds_[i], i, 0) != 0) return StmtError();
    }
    if (mysql_stmt_bind_result(stmt_, binds_.data()) != 0) return StmtError();
    return std::nullopt;
  }

  Lease lease_;
  MYSQL_STMT* stmt_;
  std::vector<MYSQL_BIND> binds_;
  std::vector<Kind> kinds_;
  std::vector<std::string> buffers_;
  mutable std::vector<std::string> texts_;  // the binary columns' text, made when read
  std::vector<unsigned long> lengths_;
  std::vector<my_bool> nulls_;
  std::vector<my_bool> errors_;
  bool has_row_ = false;
  bool done_ = false;
  int64_t affected_ = 0;
  unsigned int server_code_ = 0;
};

net::awaitable<QueryResult> RunText(Lease lease, const std::string& statement) {
  Connection& conn = lease.connection();
  MYSQL* m = conn.mysql;
  int rc = 0;
  {
    auto start = [&] { return mysql_real_query_start(&rc, m, statement.data(), statement.size()); };
    auto cont = [&](int events) { return mysql_real_query_cont(&rc, m, events); };
    auto call = Drive(conn, start, cont);  // named: g++ 12
    co_await std::move(call);
  }
  if (rc != 0) {
    unsigned int code = mysql_errno(m);
    lease.Check(code);
    co_return QueryResult{nullptr, ExecutionError(ClientError(m)), ServerCode(code)};
  }
  MYSQL_RES* result = nullptr;
  {
    auto start = [&] { return mysql_store_result_start(&result, m); };
    auto cont = [&](int events) { return mysql_store_result_cont(&result, m, events); };
    auto call = Drive(conn, start, cont);  // named: g++ 12
    co_await std::move(call);
  }
  if (!result && mysql_field_count(m) != 0) {
    unsigned int code = mysql_errno(m);
    lease.Check(code);
    co_return QueryResult{nullptr, ExecutionError(ClientError(m)), ServerCode(code)};
  }
  co_return QueryResult{std::make_unique<TextRows>(std::move(lease), result), std::nullopt};
}

net::awaitable<QueryResult> RunPrepared(Lease lease, const std::string& statement, const std::vector<Value>& values) {
  MYSQL_STMT* stmt = mysql_stmt_init(lease.get());
  if (!stmt) {
    lease.MarkBroken();
    co_return QueryResult{nullptr, ExecutionError(Plain("out of memory"))};
  }
  // From here the statement is closed and the connection returned on every path.
  auto rows = std::make_unique<StmtRows>(std::move(lease), stmt);
  utils::MaybeError error = co_await rows->Execute(statement, values);
  if (error) co_return QueryResult{nullptr, ExecutionError(std::move(*error)), rows->server_code()};
  co_return QueryResult{std::move(rows), std::nullopt};
}

net::awaitable<QueryResult> Run(Lease lease, const std::string& statement, const std::vector<Value>& values) {
  if (values.empty()) return RunText(std::move(lease), statement);
  return RunPrepared(std::move(lease), statement, values);
}

// --- The current pool ---------------------------------------------------------------

struct Opened {
  std::shared_ptr<Pool> pool;
  utils::MaybeError open_error;
  utils::MaybeError ping_error;
};

net::awaitable<utils::MaybeError> PingOn(Pool& pool) {
  Acquired acquired = co_await pool.Acquire();
  if (acquired.error) co_return acquired.error;
  Lease& lease = acquired.lease;
  MYSQL* m = lease.get();
  int rc = 0;
  auto start = [&] { return mysql_ping_start(&rc, m); };
  auto cont = [&](int events) { return mysql_ping_cont(&rc, m, events); };
  auto call = Drive(lease.connection(), start, cont);  // named: g++ 12
  co_await std::move(call);
  if (rc != 0) {
    lease.Check(mysql_errno(m));
    co_return ClientError(m);
  }
  co_return std::nullopt;
}

net::awaitable<Opened> Open(config::Config conf, Timeouts timeouts) {
  const config::Database& db = conf.database;
  ServerAddress address = ParseServerName(db.servername);
  if (address.error) co_return Opened{nullptr, address.error, std::nullopt};
  Settings settings;
  settings.host = address.host;
  settings.port = address.port;
  settings.user = db.username;
  settings.password = db.password;
  settings.dbname = db.dbname;
  settings.max_open = db.maxopen > 0 ? db.maxopen : 0;
  int64_t idle = db.maxidle > 0 ? db.maxidle : 0;
  if (settings.max_open > 0 && idle > settings.max_open) idle = settings.max_open;
  settings.max_idle = static_cast<size_t>(idle);
  settings.timeouts = timeouts;
  auto pool = std::make_shared<Pool>(std::move(settings));
  utils::MaybeError error = co_await PingOn(*pool);
  if (error) co_return Opened{nullptr, std::nullopt, error};
  co_return Opened{std::move(pool), std::nullopt, std::nullopt};
}

// A re-opening waiting for the one under way.
struct Queued {
  net::steady_timer timer;
  bool woken = false;
};

}  // namespace

ServerAddress ParseServerName(std::string_view servername) {
  ServerAddress out;
  auto invalid = [&](std::string_view why) {
    out.error = Plain(fmt::format("invalid server address \"{}\": {}", servername, why));
    return out;
  };
  if (servername.empty()) {
    out.host = "127.0.0.1";
    return out;
  }
  std::string_view host = servername;
  std::optional<std::string_view> port;
  if (servername.front() == '[') {
    size_t close = servername.find(']');
    if (close == std::string_view::npos) return invalid("missing ']'");
    host = servername.substr(1, close - 1);
    std::string_view rest = servername.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return invalid("unexpected text after ']'");
      port = rest.substr(1);
    }
  } else if (size_t colon = servername.find(':'); colon != std::string_view::npos) {
    if (servername.find(':', colon + 1) == std::string_view::npos) {
      host = servername.substr(0, colon);
      port = servername.substr(colon + 1);
    }
    // More than one colon: a bare IPv6 address, which takes the default port.
  }
  if (port) {
    unsigned int number = 0;
    auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), number);
    if (port->empty() || ec != std::errc{} || end != port->data() + port->size() || number == 0 || number > 65535) {
      return invalid("the port must be a number from 1 to 65535");
    }
    out.port = number;
  }
  out.host = host.empty() ? "127.0.0.1" : std::string(host);
  return out;
}

std::string NameOf(const Target& target) {
  if (target.host.find(':') != std::string::npos) {
    return fmt::format("[{}]:{}/{}", target.host, target.port, target.dbname);
  }
  return fmt::format("{}:{}/{}", target.host, target.port, target.dbname);
}

Target TargetOf(const config::Database& database) {
  ServerAddress address = ParseServerName(database.servername);
  return Target{address.host, address.port, database.dbname};
}

// The pool statements start on, and the queue of re-openings (one at a time).
struct Database::State {
  const config::Store& config;
  Timeouts timeouts;
  std::shared_ptr<Pool> pool;
  bool reopening = false;
  std::list<Queued*> queued;
};

Database::Database(const config::Store& config, Timeouts timeouts)
    : state_(std::make_unique<State>(State{config, timeouts, nullptr, false, {}})) {}

Database::~Database() { Close(); }

net::awaitable<void> Database::StartUp(config::Config loaded) {
  auto open = Open(std::move(loaded), state_->timeouts);  // named: g++ 12
  Opened opened = co_await std::move(open);
  if (opened.open_error) {
    utils::Print(
        fmt::format("Error opening database: {}\r\n", utils::EscapeControls(opened.open_error->text)));
  } else if (opened.ping_error) {
    utils::Print(
        fmt::format("Error pinging database: {}\r\n", utils::EscapeControls(opened.ping_error->text)));
  } else {
    utils::Println("数据库连接池初始化成功");
  }
  // The pool it replaces closes its connections once the last statement still running
  // on it has released its result.
  state_->pool = std::move(opened.pool);
}

net::awaitable<utils::MaybeError> Database::Init2() {
  State& s = *state_;
  // Re-openings (a console save, a reload) run one after another, each from the settings
  // current when it starts: an older open finishing last would undo a newer one.
  if (s.reopening) {
    auto executor = co_await net::this_coro::executor;
    Queued queued{net::steady_timer(executor, net::steady_timer::time_point::max())};
    auto place = s.queued.insert(s.queued.end(), &queued);
    co_await queued.timer.async_wait(net::as_tuple(net::use_awaitable));
    // Woken by the re-opening before it, whose turn passes to this one; else cancelled.
    if (!queued.woken) {
      s.queued.erase(place);
      co_return Plain("cancelled while waiting for another re-opening");
    }
  }
  s.reopening = true;
  struct Turn {
    State& s;
    ~Turn() {
      if (s.queued.empty()) {
        s.reopening = false;
        return;
      }
      Queued* next = s.queued.front();
      s.queued.pop_front();
      next->woken = true;
      next->timer.cancel();
    }
  } turn{s};
  auto open = Open(s.config.Current(), s.timeouts);  // named: g++ 12
  Opened opened = co_await std::move(open);
  s.pool = std::move(opened.pool);
  if (opened.open_error) co_return opened.open_error;
  co_return opened.ping_error;
}

net::awaitable<QueryResult> Database::Query(std::string statement, std::vector<Value> values) {
  std::shared_ptr<Pool> pool = state_->pool;
  if (!pool) co_return QueryResult{nullptr, Plain("database connection is not initialized")};
  Acquired acquired = co_await pool->Acquire();
  if (acquired.error) co_return QueryResult{nullptr, ExecutionError(std::move(*acquired.error))};
  auto run = Run(std::move(acquired.lease), statement, values);  // named: g++ 12
  co_return co_await std::move(run);
}

bool Database::HasPool() const { return state_->pool != nullptr; }

net::awaitable<utils::MaybeError> Database::Ping() {
  std::shared_ptr<Pool> pool = state_->pool;
  if (!pool) co_return Plain("database connection is not initialized");
  co_return co_await PingOn(*pool);
}

net::awaitable<utils::MaybeError> Database::Ping(std::chrono::milliseconds limit) {
  using namespace net::experimental::awaitable_operators;
  auto executor = co_await net::this_coro::executor;
  net::steady_timer timer(executor, limit);
  auto ping = Ping();  // named: g++ 12
  auto expired = timer.async_wait(net::as_tuple(net::use_awaitable));
  auto first = co_await (std::move(ping) || std::move(expired));
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  co_return utils::Error{"no answer within " + std::to_string(limit.count() / 1000) + " s", nullptr};
}

utils::MaybeError Database::Close() {
  if (std::shared_ptr<Pool> pool = state_->pool) pool->Close();
  return std::nullopt;
}

struct Session::State {
  std::shared_ptr<Pool> pool;
  const config::Store& config;
  std::optional<Lease> lease;
  bool failed = false;
};

Session::Session(Database& database)
    : state_(std::make_unique<State>(
          State{database.state_->pool, database.state_->config, std::nullopt, false})) {}
Session::~Session() = default;

net::awaitable<QueryResult> Session::Query(std::string statement, std::vector<Value> values) {
  State& s = *state_;
  if (!s.pool) {
    s.failed = true;
    co_return QueryResult{nullptr, Plain("database connection is not initialized")};
  }
  if (s.lease && s.lease->broken()) s.lease.reset();
  if (!s.lease) {
    Acquired acquired = co_await s.pool->Acquire();
    if (acquired.error) {
      s.failed = true;
      co_return QueryResult{nullptr, ExecutionError(std::move(*acquired.error))};
    }
    s.lease.emplace(std::move(acquired.lease));
  }
  auto run = Run(Lease(&*s.lease), statement, values);  // named: g++ 12
  QueryResult result = co_await std::move(run);
  if (result.error) s.failed = true;
  co_return result;
}

Target Session::Shop() const {
  if (!state_->pool) return TargetOf(state_->config.Current().database);
  const Settings& settings = state_->pool->settings();
  return Target{settings.host, settings.port, settings.dbname};
}

bool Session::Failed() const { return state_->failed; }

}  // namespace mapper
