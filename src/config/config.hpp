// The configuration record, its file config.yaml in the working directory, and the one
// in-memory value that every part of the service reads as a consistent copy.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "utils/mail_account.hpp"

namespace config {

struct Server {
  int64_t port = 0;
  bool operator==(const Server&) const = default;
};

struct Database {
  std::string servername;
  std::string username;
  std::string password;
  std::string dbname;
  int64_t maxopen = 0;
  int64_t maxidle = 0;
  bool operator==(const Database&) const = default;
};

// The SMTP account that notification mails go through.
using Email = utils::MailAccount;

struct Notify {
  bool sys_open = false;
  bool zhanzhang_open = false;
  std::string zhanzhang_email;
  bool supplier_open = false;
  int64_t sleep = 0;
  int64_t zhanzhang_notify_type = 0;
  bool operator==(const Notify&) const = default;
};

struct Admin {
  std::string password;
  bool operator==(const Admin&) const = default;
};

struct Config {
  Server server;
  Database database;
  Email email;
  Notify notify;
  Admin admin;
  bool operator==(const Config&) const = default;
};

// --- The schema: one row per key ---------------------------------------------------
// Every reader and writer of the record (config.yaml, the console's JSON) walks these
// tables, so a new key is one row. A row is the key as written and the member it fills;
// the member's type is the key's kind (text, integer or boolean).

template <class Block>
struct FieldRow {
  std::string_view key;
  std::variant<std::string Block::*, int64_t Block::*, bool Block::*> member;
};

// Each block's name and its rows, in the file's order.
template <class Block>
struct Schema;

template <>
struct Schema<Server> {
  static constexpr std::string_view kName = "server";
  static constexpr auto kFields = std::to_array<FieldRow<Server>>({{"port", &Server::port}});
};

template <>
struct Schema<Database> {
  static constexpr std::string_view kName = "database";
  static constexpr auto kFields = std::to_array<FieldRow<Database>>({
      {"servername", &Database::servername},
      {"username", &Database::username},
      {"password", &Database::password},
      {"dbname", &Database::dbname},
      {"maxopen", &Database::maxopen},
      {"maxidle", &Database::maxidle},
  });
};

template <>
struct Schema<Email> {
  static constexpr std::string_view kName = "email";
  static constexpr auto kFields = std::to_array<FieldRow<Email>>({
      {"host", &Email::host},
      {"port", &Email::port},
      {"username", &Email::username},
      {"password", &Email::password},
      {"from", &Email::from},
  });
};

template <>
struct Schema<Notify> {
  static constexpr std::string_view kName = "notify";
  static constexpr auto kFields = std::to_array<FieldRow<Notify>>({
      {"sysOpen", &Notify::sys_open},
      {"zhanzhangOpen", &Notify::zhanzhang_open},
      {"zhanzhangEmail", &Notify::zhanzhang_email},
      {"supplierOpen", &Notify::supplier_open},
      {"sleep", &Notify::sleep},
      {"zhanzhangNotifyType", &Notify::zhanzhang_notify_type},
  });
};

template <>
struct Schema<Admin> {
  static constexpr std::string_view kName = "admin";
  static constexpr auto kFields = std::to_array<FieldRow<Admin>>({{"password", &Admin::password}});
};

// A configuration block: a type with a row table above.
template <class T>
concept Block = requires { Schema<std::remove_const_t<T>>::kFields; };

template <Block B>
constexpr std::string_view BlockName(const B&) {
  return Schema<std::remove_const_t<B>>::kName;
}

// Calls fn(block) for each block of `record` (const or not), in the file's order.
template <class Record, class Fn>
  requires std::same_as<std::remove_const_t<Record>, Config>
void ForEachBlock(Record& record, Fn&& fn) {
  fn(record.server);
  fn(record.database);
  fn(record.email);
  fn(record.notify);
  fn(record.admin);
}

// Calls fn(key, field) for each field of `block` in the file's order; `field` is the
// member itself (std::string, int64_t or bool; const when `block` is).
template <Block B, class Fn>
void ForEachField(B& block, Fn&& fn) {
  for (const auto& row : Schema<std::remove_const_t<B>>::kFields)
    std::visit([&](auto member) { fn(row.key, block.*member); }, row.member);
}

inline constexpr std::string_view kFilename = "config.yaml";
inline constexpr std::string_view kInitialPasswordHash = ON_INITIAL_PASSWORD_HASH;
inline constexpr std::string_view kDefaultSmtpHost = ON_DEFAULT_SMTP_HOST;

// Brings the in-memory configuration up to date from config.yaml, or writes the default
// file when it is missing, and returns a copy. Any other failure ends the process with
// its fatal line (exit status 1).
Config LoadConfig();

// Writes `record` to config.yaml and then makes it the in-memory value. A failure to
// write ends the process.
void UpdateConfig(const Config& record);

// A consistent copy of the whole in-memory configuration.
Config Current();

namespace detail {
// Where a kept change goes: config.yaml and then the in-memory value, or only the latter.
enum class Keep { kFileAndMemory, kMemoryOnly };
// Under the store lock: `change` edits a copy of the running record and returns whether
// to keep it; a kept copy is stored as `keep` says. Returns whether it was kept.
bool ChangeUnderStoreLock(const std::function<bool(Config&)>& change, Keep keep);
}  // namespace detail

// The one read-modify-write of the configuration. Under the store lock, `change` edits a
// copy of the running record, which is then stored with UpdateConfig (a failed write ends
// the process with its fatal line). The lock is held from the copy to the store, so
// overlapping changes of different blocks all take effect. `change` returns nothing
// (always stored) or an optional refusal: a set one stores nothing and is returned.
template <class Fn>
auto Change(Fn change) {
  using Outcome = std::invoke_result_t<Fn&, Config&>;
  if constexpr (std::is_void_v<Outcome>) {
    detail::ChangeUnderStoreLock([&](Config& record) { return change(record), true; }, detail::Keep::kFileAndMemory);
  } else {
    Outcome refusal{};
    detail::ChangeUnderStoreLock(
        [&](Config& record) {
          refusal = change(record);
          return !refusal;
        },
        detail::Keep::kFileAndMemory);
    return refusal;
  }
}

// Reads config.yaml again as a fresh start would (the file's keys over an empty record)
// and makes it the in-memory value, as a change under the store lock. Nothing ends the process: a
// file that is missing, unreadable or does not parse gives its error text, and the
// in-memory value stays as it was.
struct Reloaded {
  std::optional<std::string> error;
  Config before;  // the in-memory value until now
  Config after;   // the new one (equal to `before` on error)
};
Reloaded ReloadConfig();

// --- Pure pieces, exposed for tests -------------------------------------------------

// The file text for `record` in the exact layout of config.yaml.
std::string EncodeYaml(const Config& record);

// How a text value is written after "key: " (plain, quoted or as a literal block whose
// lines are indented by `block_indent` spaces).
std::string EncodeYamlText(std::string_view text, int block_indent);

// Decodes `text` over `record`: only keys present with a non-null value change fields.
// Returns the reader's error text on failure, leaving `record` unspecified.
std::optional<std::string> DecodeYaml(std::string_view text, Config& record);

// Applies the ten defaults of a new configuration file over `record`.
void ApplyDefaults(Config& record);

// Replaces the in-memory value without touching the file (start-up and tests).
void ReplaceInMemory(const Config& record);

// Atomically replaces the file at `path` with `content`: a temporary file in the same
// folder, fsync, rename. A new file gets mode 0600; an existing one keeps its mode.
// Symbolic links are written through, also when their target does not exist yet.
// Falls back to rewriting in place only where renaming over it cannot work (a file
// bind-mounted on its own, a folder that takes no new file): that path first reserves
// the new length and refuses, leaving the old file whole, when the disk cannot hold it;
// it is not safe against a kill part-way. Returns the error text on failure.
std::optional<std::string> WriteFileAtomically(const std::string& path, std::string_view content);

// Test hook: called by LoadConfig while it decodes the file's text (nullptr: none).
void SetDecodeHookForTests(void (*hook)());

}  // namespace config
