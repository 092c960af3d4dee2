// The notification journal: the durable order cursor of each shop database and the
// outbox of notification mails, so that no order is lost to a restart, a cache clear or
// an SMTP failure. One interface, one backend per file: SQLite beside the service, or
// tables in a MySQL database that several instances share.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "lease/fence.hpp"
#include "utils/error.hpp"

namespace net = boost::asio;

namespace utils {
class FileWorker;
}

namespace journal {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

inline constexpr std::string_view kFilename = "order-notifier.db";

enum class MailKind { kOwner, kSupplier };
// kMerged: a channel message folded into a later catch-up summary of its channel (whose
// id its last error names), never sent by itself.
enum class MailStatus { kPending, kSent, kFailed, kMerged };

// "owner" / "supplier" and "pending" / "sent" / "failed" / "merged": the words of the
// console API.
std::string_view KindName(MailKind kind);
std::string_view StatusName(MailStatus status);

// A mail a pass decided to send, recorded before anything is sent.
struct NewMail {
  MailKind kind = MailKind::kOwner;
  std::string to;
  std::string subject;
  std::string body;  // HTML
  std::vector<int64_t> order_ids;
  // A supplier mail: the supplier accounts it is for (several when they share the
  // address), so that a resend can follow an address corrected since.
  std::vector<int64_t> supplier_ids{};
  // A chat channel's message (config::Channel::id; 0: a mail) and the channel's name when
  // recorded, for the log once the channel is gone. `to` is then the channel's type name,
  // `subject` the title and `body` the text of one part (or the webhook's JSON).
  int64_t channel_id = 0;
  std::string channel{};
  // A robot's message: the amount of each order of `order_ids` in hundredths, in the same
  // order, so that a catch-up summary can total the messages it folds.
  std::vector<int64_t> order_cents{};
  bool operator==(const NewMail&) const = default;
};

// A robot's pending message as a catch-up summary folds it.
struct WaitingMessage {
  int64_t id = 0;
  std::string subject;
  std::string body;
  std::vector<int64_t> order_ids;
  std::vector<int64_t> order_cents;  // parallel to order_ids; empty when recorded without
  bool operator==(const WaitingMessage&) const = default;
};

// One outbox entry as the console lists it (no body).
struct MailEntry {
  int64_t id = 0;
  TimePoint created_at;
  MailKind kind = MailKind::kOwner;
  std::string to;
  std::string subject;
  std::vector<int64_t> order_ids;
  MailStatus status = MailStatus::kPending;
  int64_t attempts = 0;
  std::string last_error;
  std::optional<TimePoint> sent_at;
  std::optional<TimePoint> next_attempt_at;  // set while pending
  // Read by Entry and Requeue only (the log does not need them).
  std::vector<int64_t> supplier_ids;
  int64_t channel_id = 0;  // 0: a mail
  std::string channel;     // the channel's name when the message was recorded
};

// A pending mail whose attempt is due, with what the sender needs.
struct DueMail {
  int64_t id = 0;
  MailKind kind = MailKind::kOwner;
  std::string to;
  std::string subject;
  std::string body;
  int64_t attempts = 0;  // attempts made before this one
  TimePoint created_at;
  // Start of the current retry window: when the mail was recorded, or queued again.
  TimePoint queued_at;
  int64_t channel_id = 0;  // 0: a mail
  std::string channel;
};

struct LogPage {
  std::vector<MailEntry> items;  // newest first
  int64_t pending = 0;
  int64_t failed = 0;
};

// Entries by kind and status, for the metrics.
struct KindCounts {
  int64_t pending = 0;
  int64_t sent = 0;
  int64_t failed = 0;
  bool operator==(const KindCounts&) const = default;
};
struct Counts {
  KindCounts owner;     // mails
  KindCounts supplier;  // mails
  // The chat channels' messages, by the channel type they were sent as ("wecom", ...).
  std::map<std::string, KindCounts> channels{};
};

// The mails that need the owner's attention (the health check, the console's alarm).
struct Backlog {
  int64_t failed = 0;                       // failed, recorded or queued again at or after a given time
  std::optional<TimePoint> oldest_failed;   // when the oldest of those was recorded or queued
  int64_t late = 0;                         // pending since before a given time
  std::optional<TimePoint> oldest_pending;  // when the oldest pending mail was recorded or queued
  // The same for the chat channels' messages, which the mails' figures leave out.
  struct Messages {
    int64_t failed = 0;
    std::optional<TimePoint> oldest_failed;
    int64_t late = 0;
    std::optional<TimePoint> oldest_pending;
  } channels{};
};

// The last alert about failed mails the owner was sent: when it was recorded, and its
// entry's status (empty when the entry is gone).
struct AlertRecord {
  TimePoint at;
  int64_t id = 0;
  std::optional<MailStatus> status;
};

// An order as the daily digest counts it, kept by the pass that found it (the shop's
// rows carry no time).
struct DigestOrder {
  int64_t id = 0;
  TimePoint found_at;
  std::string goods;  // the goods' name; "" when its row is missing
  int64_t goods_id = 0;
  int64_t quantity = 0;
  int64_t cents = 0;
  // The supplier whose own goods these are (0: none), its name and notify address then.
  int64_t supplier_id = 0;
  std::string supplier_name;
  std::string supplier_to;
  bool operator==(const DigestOrder&) const = default;
};

// What a backend implements: every call returns a Result whose failure the caller must
// look at. Implementations are safe to call from several threads; calls block (file or
// network I/O), so the service reaches them through Journal, on the file worker.
class BlockingJournal {
 public:
  virtual ~BlockingJournal() = default;

  // The stored cursor of the shop database `shop`, if any.
  [[nodiscard]] virtual utils::Result<std::optional<int64_t>> Cursor(std::string_view shop) = 0;
  // Stores `cursor` for `shop` (seeding, re-seeding) without recording mails.
  [[nodiscard]] virtual utils::Result<> SetCursor(std::string_view shop, int64_t cursor) = 0;
  // In one transaction: moves the cursor of `shop` from `from` (the cursor the pass
  // started from; empty: none stored) to `cursor` and records `mails` as pending, due at
  // `now`. Either all of it is stored or nothing is: a stored cursor other than `from`
  // (another pass moved it meanwhile) is refused with an Error of kind kCursorMoved.
  [[nodiscard]] virtual utils::Result<> RecordPass(std::string_view shop, std::optional<int64_t> from,
                                            int64_t cursor, const std::vector<NewMail>& mails,
                                            TimePoint now) = 0;

  // Pending mails due at `now`, in the order they were recorded, at most `limit`;
  // entries in `skip` (attempts already under way) are left out. Mails only: channel
  // messages come from DueMessages, so that neither kind waits behind the other.
  [[nodiscard]] virtual utils::Result<std::vector<DueMail>> Due(TimePoint now, size_t limit,
                                                         const std::vector<int64_t>& skip) = 0;
  // Pending channel messages due at `now`, in the order they were recorded, at most
  // `per_channel` of each channel (so that a busy channel's backlog holds no other
  // back); entries in `skip` are left out.
  [[nodiscard]] virtual utils::Result<std::vector<DueMail>> DueMessages(TimePoint now, size_t per_channel,
                                                                 const std::vector<int64_t>& skip) = 0;
  // Pending entries put off to the times given, in one transaction, their attempts and
  // last error unchanged (a channel's pace).
  [[nodiscard]] virtual utils::Result<> Defer(const std::vector<std::pair<int64_t, TimePoint>>& until) = 0;
  // The pending messages of the channel `channel_id`, in the order recorded, those in
  // `skip` (under way) left out.
  [[nodiscard]] virtual utils::Result<std::vector<WaitingMessage>> WaitingMessages(int64_t channel_id,
                                                                            const std::vector<int64_t>& skip);
  // In one transaction: records `catch_up` as pending, due at `now`, and marks every entry
  // of `ids` merged into it. Returns its id, or empty (nothing written) when one of `ids`
  // is no longer pending.
  [[nodiscard]] virtual utils::Result<std::optional<int64_t>> MergeMessages(const std::vector<int64_t>& ids,
                                                                     const NewMail& catch_up, TimePoint now);
  // The earliest next attempt of any pending mail.
  [[nodiscard]] virtual utils::Result<std::optional<TimePoint>> NextDue() = 0;
  // The acceptance of every mail of `ids`, in one transaction (one commit for many).
  [[nodiscard]] virtual utils::Result<> MarkSent(const std::vector<int64_t>& ids, TimePoint at) = 0;
  // A failed attempt, `attempts` the count made so far with it (a count, not an
  // increment, so that storing it again after a failure to store changes nothing):
  // pending again at `next_attempt`, or failed for good when `next_attempt` is empty.
  [[nodiscard]] virtual utils::Result<> MarkAttemptFailed(int64_t id, int64_t attempts, std::string_view error,
                                                   std::optional<TimePoint> next_attempt) = 0;
  // Makes every pending mail due at `now` (a new SMTP account was saved, or a mail went
  // through). Mails only: a channel message keeps the time its vendor set, or its
  // backoff, since the SMTP server says nothing about a vendor.
  [[nodiscard]] virtual utils::Result<> RescheduleAllPending(TimePoint now) = 0;
  // The channels that wait for their vendor: per channel id, the latest next attempt of
  // its pending messages that failed an attempt and are not due at `now` (a rate limit,
  // a vendor unreachable), so that a new start holds the channel's other messages as
  // long as the outbox before it did.
  [[nodiscard]] virtual utils::Result<std::vector<std::pair<int64_t, TimePoint>>> ChannelHolds(TimePoint now) = 0;

  // Newest first: up to `limit` entries with an id below `before` (all when empty).
  [[nodiscard]] virtual utils::Result<LogPage> Log(size_t limit, std::optional<int64_t> before) = 0;
  [[nodiscard]] virtual utils::Result<std::optional<std::string>> Body(int64_t id) = 0;
  [[nodiscard]] virtual utils::Result<std::optional<MailEntry>> Entry(int64_t id) = 0;
  // A mail queued again in a fresh retry window, due at `now` (a pending one too: "try
  // now"), and addressed to `to` when that is given (never a channel message, whose
  // channel is named by its id); empty when there is no such entry.
  [[nodiscard]] virtual utils::Result<std::optional<MailEntry>> Requeue(int64_t id, TimePoint now,
                                                                 const std::optional<std::string>& to) = 0;
  // Removes sent entries sent before `before`; returns how many.
  [[nodiscard]] virtual utils::Result<int64_t> PruneSent(TimePoint before) = 0;
  [[nodiscard]] virtual utils::Result<Counts> CountByKind() = 0;
  // The highest channel id any recorded message names (0: none), so that a new channel
  // never gets the id of a removed one whose messages are still kept.
  [[nodiscard]] virtual utils::Result<int64_t> HighestChannelId() = 0;

  // Failed mails queued (recorded or queued again) at or after `failed_since`, and pending
  // mails queued before `late_before`; the channel messages apart.
  [[nodiscard]] virtual utils::Result<Backlog> Stuck(TimePoint failed_since, TimePoint late_before) = 0;
  // Failed mails queued at or after `since`, oldest first, at most `limit`.
  [[nodiscard]] virtual utils::Result<std::vector<MailEntry>> FailedSince(TimePoint since, size_t limit) = 0;
  [[nodiscard]] virtual utils::Result<std::optional<AlertRecord>> LastAlert() = 0;
  // In one transaction: records `mail` as pending, due at `now`, and remembers it as the
  // last alert. Returns its id.
  [[nodiscard]] virtual utils::Result<int64_t> RecordAlert(const NewMail& mail, TimePoint now) = 0;

  // Keeps `orders` for the daily digest.
  [[nodiscard]] virtual utils::Result<> RecordDigestOrders(const std::vector<DigestOrder>& orders) = 0;
  // The kept orders found at or after `since`, by order id.
  [[nodiscard]] virtual utils::Result<std::vector<DigestOrder>> DigestOrdersSince(TimePoint since) = 0;
  // The local day (days since the epoch) of the last digest sent, if any.
  [[nodiscard]] virtual utils::Result<std::optional<int64_t>> LastDigestDay() = 0;
  // In one transaction: records `mails` as pending, due at `now`, remembers `day` as the
  // last digest's day, and drops kept orders found before `drop_before`.
  [[nodiscard]] virtual utils::Result<> RecordDigest(const std::vector<NewMail>& mails, int64_t day, TimePoint now,
                                              TimePoint drop_before) = 0;
};

// The journal as the service calls it: each call of BlockingJournal, awaited. The
// arguments are taken by value, so that a call's awaitable owns what it works on until
// it ends, whenever it is awaited.
class Journal {
 public:
  virtual ~Journal() = default;
  [[nodiscard]] virtual net::awaitable<utils::Result<std::optional<int64_t>>> Cursor(std::string shop) = 0;
  [[nodiscard]] virtual net::awaitable<utils::Result<>> SetCursor(std::string shop, int64_t cursor) = 0;
  [[nodiscard]] virtual net::awaitable<utils::Result<>> RecordPass(std::string shop,
                                                                   std::optional<int64_t> from,
                                                                   int64_t cursor, std::vector<NewMail> mails,
                                                                   TimePoint now) = 0;
  [[nodiscard]] virtual net::awaitable<utils::Result<std::vector<DueMail>>> Due(
      TimePoint now, size_t limit, std::vector<int64_t> skip) = 0;
  [[nodiscard]] virtual net::awaitable<utils::Result<std::vector<DueMail>>> DueMessages(
      TimePoint now, size_t per_channel, std::vector<int64_t> skip) = 0;
  [[nodiscard]] virtual net::awaitable<utils::Result<>> Defer(
      std::vector<std::pair<int64_t, TimePoint>> until) = 0;
  [[nodiscard]] virtual net::awaitable<utils::Result<std::vector<WaitingMessage>>> WaitingMessages(
      int64_t channel_id, std::vector<int64_t> skip) = 0;
  [[nodiscard]] virtual net::awaitable<utils::Result<std::optional<int64_t>>> MergeMessages(
      std::vector<int64_t> ids, NewMail catch_up, TimePoint now) = 0;
  [[nodiscard]] virtual net::awaitable<utils::Result<std::optional<TimePoint>>> NextDue() = 0;
  [[nodiscard]] virtual net::awaitable<utils::Result<>> MarkSent(std::vector<int64_t> ids, TimePoint at) = 0;
  [[nodiscard]] virtual net::awaitable<utils::Result<>> MarkAttemptFailed(
      int64_t id, int64_t attempts, std::string error, std::optional<TimePoint> next_attempt) = 0;
  [[nodiscard]] virtual net::awaitable<utils::Result<>> RescheduleAllPending(TimePoint now) = 0;
  [[nodiscard]] virtual net::awaitable<utils::Result<std::vector<std::pair<int64_t, TimePoint>>>>
  ChannelHolds(TimePoint now) = 0;
  [[nodiscard]] virtual net::awaitable<utils::Result<LogPage>> Log(size_t limit,
                                                                   std::optional<int64_t> before) = 0;
  [[nodiscard]] virtual net::awaitable<utils::Result<std::optional<std::string>>> Body(int64_t id) = 0;
  [[nodiscard]] virtual net::awaitable<utils::Result<std::optional<MailEntry>>> Entry(int64_t id) = 0;
  [[nodiscard]] virtual net::awaitable<utils::Result<std::optional<MailEntry>>> Requeue(
      int64_t id, TimePoint now, std::optional<std::string> to) = 0;
  [[nodiscard]] virtual net::awaitable<utils::Result<int64_t>> PruneSent(TimePoint before) = 0;
  [[nodiscard]] virtual net::awaitable<utils::Result<Counts>> CountByKind() = 0;
  [[nodiscard]] virtual net::awaitable<utils::Result<int64_t>> HighestChannelId() = 0;
  [[nodiscard]] virtual net::awaitable<utils::Result<Backlog>> Stuck(TimePoint failed_since,
                                                                     TimePoint late_before) = 0;
  [[nodiscard]] virtual net::awaitable<utils::Result<std::vector<MailEntry>>> FailedSince(TimePoint since,
                                                                                          size_t limit) = 0;
  [[nodiscard]] virtual net::awaitable<utils::Result<std::optional<AlertRecord>>> LastAlert() = 0;
  [[nodiscard]] virtual net::awaitable<utils::Result<int64_t>> RecordAlert(NewMail mail, TimePoint now) = 0;
  [[nodiscard]] virtual net::awaitable<utils::Result<>> RecordDigestOrders(
      std::vector<DigestOrder> orders) = 0;
  [[nodiscard]] virtual net::awaitable<utils::Result<std::vector<DigestOrder>>> DigestOrdersSince(
      TimePoint since) = 0;
  [[nodiscard]] virtual net::awaitable<utils::Result<std::optional<int64_t>>> LastDigestDay() = 0;
  [[nodiscard]] virtual net::awaitable<utils::Result<>> RecordDigest(std::vector<NewMail> mails, int64_t day,
                                                                     TimePoint now,
                                                                     TimePoint drop_before) = 0;
};

// The journal of `backend`, whose calls run on `worker`, one at a time behind the work
// handed in before them, while the awaiting coroutine's thread goes on.
std::unique_ptr<Journal> OnWorker(std::unique_ptr<BlockingJournal> backend, utils::FileWorker& worker);
// The same over a backend the caller keeps alive for as long as the journal.
std::unique_ptr<Journal> OnWorker(BlockingJournal& backend, utils::FileWorker& worker);

// Opens the SQLite journal at `path`, creating it (mode 0600, WAL) when missing and
// bringing its schema up to date. An Error of kind kNotAJournal when the file is not a
// journal; such a file is left untouched.
// Any other failure (a read-only folder, a locked file) is not returned here: the journal
// comes back and each call tries to open the file again until it works.
[[nodiscard]] utils::Result<std::unique_ptr<BlockingJournal>> OpenSqlite(const std::string& path);

// The text of an Error of kind kFenced.
inline constexpr std::string_view kFencedText = "this instance no longer holds the sender's lease";

// Where the MySQL journal's tables are, and how it behaves.
struct MysqlOptions {
  std::string host = "127.0.0.1";
  unsigned int port = 3306;
  std::string user;
  std::string password;
  std::string dbname;
  // Bounds on connecting and on each read or write of a statement.
  std::chrono::seconds connect_timeout{5};
  std::chrono::seconds io_timeout{30};
  // How long a mail Due handed out stays this instance's: longer than an SMTP attempt
  // may last, so that another instance sends it again only when the attempt is over.
  std::chrono::milliseconds claim = std::chrono::minutes(3);
  // Who claims the mails; empty: an id made up for this journal.
  std::string instance;
  // The sender's lease as this instance holds it, if it holds it: every write that moves
  // a cursor or records, claims or marks mails first checks it, and is refused with
  // kFenced when the lease has passed to another holder. The console's writes (a resend,
  // the waiting mails made due now) only hand mails to whichever instance sends: unfenced.
  std::function<std::optional<lease::Fence>()> fence;
  // The database whose lease table the fence checks, when it is not `dbname`: the lease
  // is kept in the shop database, also when the journal has a schema of its own.
  std::string lease_dbname;
  // The shop database beside the journal as this instance's passes name its cursor
  // ("host:port/dbname", by the address it connects to), and the name the journal keeps
  // that cursor under instead: the database's name alone, the same for every instance
  // whichever address or cluster node it connects to. Other names are kept as they come.
  std::string shop;
  std::string shop_dbname;
};

// The journal in tables prefixed order_notifier_ in a MySQL/MariaDB database, created
// or brought up to date when missing. An Error of kind kNotAJournal when they were
// written by a newer version. A server that cannot be reached is not an error here: each
// call connects again until it works. Calls block on connections of the journal's own.
[[nodiscard]] utils::Result<std::unique_ptr<BlockingJournal>> OpenMysql(MysqlOptions options);

// The MySQL journal's settings for the shop database `database` and the journal block:
// the shop's server and login, the journal's own database when it names one.
MysqlOptions MysqlOptionsFor(const config::Database& database, const config::Journal& journal);

// How long the log keeps a sent entry (the outbox prunes older ones).
inline constexpr std::chrono::hours kKeepSentFor{90 * 24};

// What a move from the SQLite journal brought over.
struct Imported {
  int64_t cursors = 0;
  int64_t mails = 0;          // pending
  int64_t log_entries = 0;    // sent (within kKeepSentFor) and failed, for the log
  int64_t digest_orders = 0;  // kept for the daily digest
};
// Copies what the owner relies on from the SQLite journal at `path` into `into` (a MySQL
// journal) when `into` holds neither cursors nor mails: the cursors, the pending mails,
// the log's sent entries of the last kKeepSentFor and its failed ones, all in the order
// recorded and with their state, and the digest's kept orders and last day. The file is
// only read. Empty when there was nothing to do (no file, or a journal already in use).
[[nodiscard]] utils::Result<std::optional<Imported>> ImportSqlite(BlockingJournal& into,
                                                                  const std::string& path);

// Start-up step: opens the process's journal as `journal` chooses. SQLite: kFilename in
// the working directory, held for this process alone. MySQL: the tables in the chosen
// database, with the SQLite file's contents imported once (ImportSqlite; one console
// line). A journal that cannot be used (not a journal, held by another process, an
// unknown backend) ends the start with "Error opening notification journal: ..." on
// standard error and status 1 (utils::StartFailure). The service reaches it through
// OnWorker.
std::unique_ptr<BlockingJournal> OpenAtStartUp(const config::Config& config,
                                               std::function<std::optional<lease::Fence>()> fence = {});

}  // namespace journal
