// The configuration record, its file config.yaml in the working directory, and the
// store that holds the running record, which every part of the service reads as a
// consistent copy.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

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

// The designed mails (src/mails/). An optional block: its defaults are the member
// initializers, it is written only when it differs from them, and a key left out of it
// keeps its default, so a file without the block means the specified mails.
struct Mail {
  bool telling_subjects = false;
  std::string shop_name;
  std::string layout = "classic";  // "classic" or "table"
  std::string supplier_columns = "time,goods,quantity,amount,params,docking";
  bool digest = false;
  int64_t digest_hour = 8;  // local hour 0-23; others are taken modulo 24
  bool digest_suppliers = false;
  bool operator==(const Mail&) const = default;
};

// Where the notification journal (the order cursor and the outbox) lives. An optional
// block like `mail`: a file without it keeps the journal file beside the service.
struct Journal {
  std::string backend = "sqlite";  // "sqlite": order-notifier.db; "mysql": tables in a MySQL database
  // The MySQL backend's database on the shop's server; empty: the shop database itself.
  std::string dbname;
  // With MySQL, the settings the instances share (src/settings/) are sealed with this
  // AES-256 key (64 hex digits); every instance needs the same one.
  std::string settings_key{};
  // The revision of the shared settings this instance last stored or took over.
  int64_t settings_revision = 0;
  bool operator==(const Journal&) const = default;
};

// The values of Journal::backend.
inline constexpr std::string_view kJournalSqlite = "sqlite";
inline constexpr std::string_view kJournalMysql = "mysql";

// Whether `journal` is the one several instances share (MySQL), with the sender lease.
inline bool Shared(const Journal& journal) { return journal.backend == kJournalMysql; }

// A chat robot or a signed webhook that is notified beside the mail (src/channels/).
struct Channel {
  // Stable and unique: the journal's messages name their channel by it, so a rename
  // keeps the messages waiting for it.
  int64_t id = 0;
  std::string type;  // "wecom", "dingtalk", "feishu", "telegram" or "webhook"
  std::string name;
  bool enabled = true;
  // "summary": the owner's summary of each pass; "orders": one event per order with its
  // supplier ids (the webhook only).
  std::string receives = "summary";
  std::string base_url;  // empty: the vendor's own; the webhook's URL
  std::string key;       // secret
  std::string secret;    // secret
  std::string chat_id;
  std::string proxy;  // "http://host:port" (HTTP CONNECT); empty: direct
  bool operator==(const Channel&) const = default;
};

// The values of Channel::receives.
inline constexpr std::string_view kReceivesSummary = "summary";
inline constexpr std::string_view kReceivesOrders = "orders";

struct Config {
  Server server;
  Database database;
  Email email;
  Notify notify;
  Admin admin;
  Mail mail;
  Journal journal;
  // Written to the file only when there is at least one.
  std::vector<Channel> channels;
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
  // Written to the file only when it differs from the block's default.
  bool only_when_set = false;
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

template <>
struct Schema<Mail> {
  static constexpr std::string_view kName = "mail";
  static constexpr auto kFields = std::to_array<FieldRow<Mail>>({
      {"tellingSubjects", &Mail::telling_subjects},
      {"shopName", &Mail::shop_name},
      {"layout", &Mail::layout},
      {"supplierColumns", &Mail::supplier_columns},
      {"digest", &Mail::digest},
      {"digestHour", &Mail::digest_hour},
      {"digestSuppliers", &Mail::digest_suppliers},
  });
};

template <>
struct Schema<Journal> {
  static constexpr std::string_view kName = "journal";
  static constexpr auto kFields = std::to_array<FieldRow<Journal>>({
      {"backend", &Journal::backend},
      {"dbname", &Journal::dbname},
      {"settingsKey", &Journal::settings_key, true},
      {"settingsRevision", &Journal::settings_revision, true},
  });
};

// One entry of the `channels` sequence; the entries are read and written by these rows
// as the blocks are, each a mapping of its own.
template <>
struct Schema<Channel> {
  static constexpr std::string_view kName = "channels";
  static constexpr auto kFields = std::to_array<FieldRow<Channel>>({
      {"id", &Channel::id},
      {"type", &Channel::type},
      {"name", &Channel::name},
      {"enabled", &Channel::enabled},
      {"receives", &Channel::receives},
      {"baseUrl", &Channel::base_url},
      {"key", &Channel::key},
      {"secret", &Channel::secret},
      {"chatId", &Channel::chat_id},
      {"proxy", &Channel::proxy},
  });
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

// Calls fn(block) for each optional block of `record`, in the file's order (after the
// blocks above). An optional block's value-initialised form is its defaults; the file
// holds it only when it differs from them, and getConfig leaves it out (the console
// reads and saves it through its own endpoint).
template <class Record, class Fn>
  requires std::same_as<std::remove_const_t<Record>, Config>
void ForEachOptionalBlock(Record& record, Fn&& fn) {
  fn(record.mail);
  fn(record.journal);
}

// Calls fn(key, field) for each field of `block` in the file's order; `field` is the
// member itself (std::string, int64_t or bool; const when `block` is).
template <Block B, class Fn>
void ForEachField(B& block, Fn&& fn) {
  for (const auto& row : Schema<std::remove_const_t<B>>::kFields)
    std::visit([&](auto member) { fn(row.key, block.*member); }, row.member);
}

inline constexpr std::string_view kFilename = "config.yaml";
// Chosen at build time (INITIAL_PASSWORD_HASH, DEFAULT_SMTP_HOST) and defined in one
// file, so that a new value recompiles that file only.
extern const std::string_view kInitialPasswordHash;
extern const std::string_view kDefaultSmtpHost;

// Reading config.yaml again as a fresh start would: its error text (the running
// settings kept) or the settings before and after it.
struct Reloaded {
  std::optional<std::string> error;
  Config before;  // the running record until now
  Config after;   // the new one (equal to `before` on error)
};

// What became of a Change: refused by the change itself (nothing stored), or not stored
// because config.yaml could not be written (`store_error`; the running record stays as
// it was and the file whole).
template <class Refusal>
struct Changed {
  std::optional<Refusal> refusal;
  std::optional<std::string> store_error;
};

// The running configuration and its file. Readers get a consistent copy without
// waiting for file I/O or a decode; the file is read and written whole, one load or
// store at a time. A store built from a record has no file: it keeps changes in memory
// only (the parts that read the configuration, tried without a file).
class Store {
 public:
  // What a store of config.yaml reports after reading a file that changed on disk, with
  // the settings before and after that reading; called on the storing thread.
  using ReloadListener = std::function<void(const Config& before, const Config& after)>;

  struct Options {
    std::string path = std::string(kFilename);
    // Called by Load while it decodes the file's text (tests: readers meanwhile).
    std::function<void()> while_decoding;
  };

  Store() : Store(Options{}) {}
  explicit Store(Options options);
  explicit Store(Config record);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Brings the running record up to date from the file, or writes the default file
  // when it is missing, and returns a copy. Any other failure ends the process with its
  // fatal line (exit status 1): start-up and set-password only.
  Config Load();

  // Writes `record` to the file and then makes it the running record. A failure to
  // write ends the process (start-up and set-password; the console's stores use Change).
  void Update(const Config& record);

  // A consistent copy of the whole running record; never waits for the file.
  Config Current() const;

  // Told when a store found the file changed on disk and read it again first (the
  // store's own change comes later), so that the service acts on it as on a reload.
  void SetReloadListener(ReloadListener listener);

  // Told after every change that made a new running record (a kept Change, a Reload,
  // a file changed on disk read first), with the record before and after it; called on
  // the storing thread once the store lock is released.
  void SetChangeListener(ReloadListener listener);

  // The one read-modify-write of the configuration. Under the store lock, `change` edits
  // a copy of the running record (read again from the file first when it changed on
  // disk), which is then written to the file and made the running record. The lock is
  // held from the copy to the store, so overlapping changes of different blocks all take
  // effect. `change` returns nothing (always stored) or an optional refusal: a set one
  // stores nothing. A store that fails is reported, never the end of the process.
  template <class Fn>
  auto Change(Fn change) {
    using Outcome = std::invoke_result_t<Fn&, Config&>;
    const Keep keep = path_ ? Keep::kFileAndMemory : Keep::kMemoryOnly;
    if constexpr (std::is_void_v<Outcome>) {
      auto outcome = ChangeUnderStoreLock([&](Config& record) { return change(record), true; }, keep);
      return Changed<std::monostate>{std::nullopt, std::move(outcome.store_error)};
    } else {
      Changed<typename Outcome::value_type> changed;
      auto outcome = ChangeUnderStoreLock(
          [&](Config& record) {
            changed.refusal = change(record);
            return !changed.refusal;
          },
          keep);
      changed.store_error = std::move(outcome.store_error);
      return changed;
    }
  }

  // Reads the file again as a fresh start would (the file's keys over an empty record)
  // and makes it the running record, as a change under the store lock. Nothing ends the
  // process: a file that is missing, unreadable or does not parse gives its error text,
  // and the running record stays as it was.
  Reloaded Reload();

 private:
  // Where a kept change goes: the file and then the running record, or only the latter.
  enum class Keep { kFileAndMemory, kMemoryOnly };
  struct ChangeOutcome {
    bool kept = false;                       // the change was made (and stored)
    std::optional<std::string> store_error;  // the file could not be written
  };
  // What this process last read from or wrote to the file: a file that no longer
  // matches was changed by someone else (set-password, an editor).
  struct FileStamp {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
  };

  // Under the store lock: `change` edits a copy of the running record and returns
  // whether to keep it; a kept copy is stored as `keep` says. Before a store to the
  // file, a file changed on disk since it was last read or written here is read again
  // first as a reload reads it (one console line; a file that does not parse is
  // reported and the running record kept), and `change` edits that. A store that fails
  // prints one line and changes nothing in memory.
  ChangeOutcome ChangeUnderStoreLock(const std::function<bool(Config&)>& change, Keep keep);
  // Reads the file over an empty record, as a fresh start would, and notes what was
  // read; the error text when it cannot be read or does not parse.
  std::optional<std::string> ReadFresh(Config& fresh);
  // Reads the whole file; `stamp` is what was read. The caller holds `file_mutex_`.
  std::optional<std::string> ReadText(std::string& text, FileStamp& stamp, int& err) const;
  // Writes the file and then swaps the record; the caller holds `file_mutex_`. On
  // failure nothing changes in memory and the file is whole (the store is atomic).
  std::optional<std::string> StoreLocked(const Config& record);
  bool ChangedOnDisk();
  void Swap(const Config& record);
  // Calls the listener `which` (read under its lock) with the records before and after.
  void Tell(ReloadListener Store::*which, const Config& before, const Config& after);

  // Empty for a store without a file.
  std::optional<std::string> path_;
  std::function<void()> while_decoding_;
  // `file_mutex_` orders whole loads and stores of the file (read or write, then the
  // swap); `record_mutex_` guards only the swap, so readers never wait for file I/O or
  // a decode; `store_mutex_` serialises read-modify-store callers.
  std::mutex store_mutex_;
  std::mutex file_mutex_;
  mutable std::mutex record_mutex_;
  Config current_;
  std::optional<FileStamp> last_stamp_;  // under `file_mutex_`
  std::mutex listener_mutex_;
  ReloadListener reload_listener_;
  ReloadListener change_listener_;
};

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

}  // namespace config
