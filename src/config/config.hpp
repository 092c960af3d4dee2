// The configuration record, its file config.yaml in the working directory, and the one
// in-memory value that every part of the service reads as a consistent copy.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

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

struct Email {
  std::string host;
  int64_t port = 0;
  std::string username;
  std::string password;
  std::string from;
  bool operator==(const Email&) const = default;
};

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
