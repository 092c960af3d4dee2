// The rows of a statement: sent as text and stored whole, or server-prepared with its
// values bound, fetched from the client's buffer; both scanned alike.
#include "mapper/rows.hpp"

#include <fmt/format.h>
#include <mysql.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "utils/money.hpp"

namespace mapper::rows {
namespace {

using client::Connection;
using client::Drive;
using pool::ClientError;
using pool::ExecutionError;
using pool::Lease;
using pool::Plain;
using pool::ServerCode;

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
  utils::Result<void> Err() const override { return err_; }

  utils::Result<void> ScanInt(int index, int64_t& out) override {
    Cell cell;
    if (auto column = Column(index, cell); !column) return column;
    if (cell.null) return ScanError(index, "converting NULL to int64 is unsupported");
    return Parse(index, cell, "int64", out);
  }

  utils::Result<void> ScanNullableInt(int index, std::optional<int64_t>& out) override {
    Cell cell;
    if (auto column = Column(index, cell); !column) return column;
    if (cell.null) {
      out.reset();
      return {};
    }
    int64_t value = 0;
    if (auto parsed = Parse(index, cell, "int64", value); !parsed) return parsed;
    out = value;
    return {};
  }

  utils::Result<void> ScanFloat(int index, float& out) override {
    Cell cell;
    if (auto column = Column(index, cell); !column) return column;
    if (cell.null) return ScanError(index, "converting NULL to float32 is unsupported");
    if (cell.binary) {
      float value = static_cast<float>(*cell.binary);
      if (std::isinf(value) && !std::isinf(*cell.binary)) {
        return ScanError(index, fmt::format("converting \"{}\" to float32: value out of range", cell.text()));
      }
      out = value;
      return {};
    }
    // from_chars rounds the decimal text straight to the nearest float.
    return Parse(index, cell, "float32", out);
  }

  utils::Result<void> ScanNullableFloat(int index, std::optional<float>& out) override {
    Cell cell;
    if (auto column = Column(index, cell); !column) return column;
    if (cell.null) {
      out.reset();
      return {};
    }
    float value = 0;
    if (auto scanned = ScanFloat(index, value); !scanned) return scanned;
    out = value;
    return {};
  }

  utils::Result<void> ScanNullableHundredths(int index, std::optional<int64_t>& out) override {
    Cell cell;
    if (auto column = Column(index, cell); !column) return column;
    if (cell.null) {
      out.reset();
      return {};
    }
    std::optional<int64_t> hundredths = utils::ParseHundredths(cell.text());
    if (!hundredths)
      return ScanError(index, fmt::format("converting \"{}\" to hundredths: invalid syntax", cell.text()));
    out = *hundredths;
    return {};
  }

  utils::Result<void> ScanNullableText(int index, std::optional<std::string>& out) override {
    Cell cell;
    if (auto column = Column(index, cell); !column) return column;
    if (cell.null) {
      out.reset();
    } else {
      out.emplace(cell.data, cell.size);
    }
    return {};
  }

  utils::Result<void> ScanText(int index, std::string& out) override {
    Cell cell;
    if (auto column = Column(index, cell); !column) return column;
    if (cell.null) return ScanError(index, "converting NULL to string is unsupported");
    out.assign(cell.data, cell.size);
    return {};
  }

 protected:
  virtual bool HasRow() const = 0;
  virtual Cell At(int index) const = 0;

  std::vector<std::string> names_;
  utils::Result<void> err_;

 private:
  utils::Result<void> Column(int index, Cell& cell) const {
    if (!HasRow()) return Plain("scan called without a row");
    if (index < 0 || static_cast<size_t>(index) >= names_.size()) {
      return Plain(fmt::format("scan of column index {}: the result has {} columns", index, names_.size()));
    }
    cell = At(index);
    return {};
  }

  // The whole text as a number of type T, or an error; `out` is unchanged on error.
  template <class T>
  utils::Result<void> Parse(int index, const Cell& cell, std::string_view type_name, T& out) const {
    T value{};
    auto [end, ec] = std::from_chars(cell.data, cell.data + cell.size, value);
    if (ec != std::errc{} || end != cell.data + cell.size) {
      return ScanError(index, fmt::format("converting \"{}\" to {}: {}", cell.text(), type_name,
                                          ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
    }
    out = value;
    return {};
  }

  utils::Error ScanError(int index, std::string_view what) const {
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
  net::awaitable<utils::Result<void>> Execute(const std::string& statement, const std::vector<Value>& values) {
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
      if (auto refetched = Refetch(); !refetched) return Fail(refetched.error());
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
  utils::Result<void> BindColumns() {
    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt_);
    if (!meta) return {};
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
    return {};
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
  utils::Result<void> Refetch() {
    for (unsigned int i = 0; i < binds_.size(); ++i) {
      if (nulls_[i] || lengths_[i] <= buffers_[i].size()) continue;
      buffers_[i].assign(lengths_[i] + 1, '\0');
      Point(i);
      if (mysql_stmt_fetch_column(stmt_, &binds_[i], i, 0) != 0) return StmtError();
    }
    if (mysql_stmt_bind_result(stmt_, binds_.data()) != 0) return StmtError();
    return {};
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

net::awaitable<utils::Result<std::unique_ptr<Rows>>> RunText(Lease lease, const std::string& statement) {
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
    co_return ExecutionError(ClientError(m), ServerCode(code));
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
    co_return ExecutionError(ClientError(m), ServerCode(code));
  }
  co_return std::unique_ptr<Rows>(std::make_unique<TextRows>(std::move(lease), result));
}

net::awaitable<utils::Result<std::unique_ptr<Rows>>> RunPrepared(Lease lease, const std::string& statement,
                                                                 const std::vector<Value>& values) {
  MYSQL_STMT* stmt = mysql_stmt_init(lease.get());
  if (!stmt) {
    lease.MarkBroken();
    co_return ExecutionError(Plain("out of memory"));
  }
  // From here the statement is closed and the connection returned on every path.
  auto rows = std::make_unique<StmtRows>(std::move(lease), stmt);
  utils::Result<void> executed = co_await rows->Execute(statement, values);
  if (!executed) co_return ExecutionError(executed.error(), rows->server_code());
  co_return std::unique_ptr<Rows>(std::move(rows));
}

}  // namespace

net::awaitable<utils::Result<std::unique_ptr<Rows>>> Run(Lease lease, const std::string& statement,
                                                         const std::vector<Value>& values) {
  if (values.empty()) return RunText(std::move(lease), statement);
  return RunPrepared(std::move(lease), statement, values);
}

}  // namespace mapper::rows
