// A thin RAII layer over libsqlite3: a connection, prepared statements with bound values,
// and a write transaction that rolls back unless committed. Failures throw SqliteError,
// which keeps SQLite's result code; the journal's methods return them as an Error.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "journal/journal.hpp"

namespace journal::sqlite {

// A failure inside the backend, on its way to the journal's method that turns it into
// the Error it returns.
class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& text, utils::Error::Kind kind = utils::Error::Kind::kFailed)
      : std::runtime_error(text), kind_(kind) {}
  utils::Error::Kind kind() const { return kind_; }
  utils::Error ToError() const { return utils::Error{.text = what(), .cause = nullptr, .kind = kind_}; }

 private:
  utils::Error::Kind kind_;
};

class SqliteError : public Failure {
 public:
  SqliteError(std::string text, int code) : Failure(text), code_(code) {}
  int code() const { return code_; }  // extended result code
  int primary_code() const { return code_ & 0xFF; }

 private:
  int code_;
};

class Statement {
 public:
  // `label` names the file in error texts and must outlive the statement.
  Statement(sqlite3* db, std::string_view sql, const std::string& label);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are numbered from 1.
  Statement& Bind(int index, int64_t value);
  Statement& Bind(int index, std::string_view value);
  Statement& Bind(int index, std::optional<int64_t> value);
  Statement& BindNull(int index);

  // Advances to the next row; false when there is none.
  bool Step();
  // Steps to the end, for statements that return no rows.
  void Run();
  // Ready to run again with new values.
  void Reset();

  // Columns are numbered from 0.
  bool IsNull(int column) const;
  int64_t Int(int column) const;
  std::optional<int64_t> OptionalInt(int column) const;
  std::string Text(int column) const;

 private:
  [[noreturn]] void Fail(int code) const;
  sqlite3* db_;
  const std::string* label_;
  sqlite3_stmt* stmt_ = nullptr;
};

class Database {
 public:
  // `flags` as sqlite3_open_v2 takes them; `label` names the file in error texts.
  Database(const std::string& filename, int flags, std::string label);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs statements that return nothing (schema, transaction control).
  void Exec(const std::string& sql);
  Statement Prepare(std::string_view sql);
  // The first column of the first row of `sql`, e.g. of a PRAGMA.
  std::optional<int64_t> QueryInt(std::string_view sql);
  std::string QueryText(std::string_view sql);
  int64_t Changes() const;
  int64_t LastInsertId() const;
  void BusyTimeout(int milliseconds);
  sqlite3* handle() const { return db_; }
  const std::string& label() const { return label_; }

 private:
  sqlite3* db_ = nullptr;
  std::string label_;
};

// BEGIN IMMEDIATE on construction (the write lock up front, so a busy peer is waited for
// by the busy timeout rather than failing at the first write); ROLLBACK unless committed.
class Transaction {
 public:
  explicit Transaction(Database& db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void Commit();

 private:
  Database& db_;
  bool done_ = false;
};

}  // namespace journal::sqlite
