// The journal's words, the process's journal and its start-up step.
#include "journal/journal.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "utils/log.hpp"

namespace journal {
namespace {

// The journal before one is set: every call fails as a journal that cannot be opened.
class NotOpenJournal final : public Journal {
 public:
  Result<std::optional<int64_t>> Cursor(std::string_view) override { return Closed(); }
  Result<> SetCursor(std::string_view, int64_t) override { return Closed(); }
  Result<> RecordPass(std::string_view, std::optional<int64_t>, int64_t, const std::vector<NewMail>&,
                      TimePoint) override {
    return Closed();
  }
  Result<std::vector<DueMail>> Due(TimePoint, size_t, const std::vector<int64_t>&) override { return Closed(); }
  Result<std::vector<DueMail>> DueMessages(TimePoint, size_t, const std::vector<int64_t>&) override {
    return Closed();
  }
  Result<> Defer(const std::vector<std::pair<int64_t, TimePoint>>&) override { return Closed(); }
  Result<std::optional<TimePoint>> NextDue() override { return Closed(); }
  Result<> MarkSent(const std::vector<int64_t>&, TimePoint) override { return Closed(); }
  Result<> MarkAttemptFailed(int64_t, int64_t, std::string_view, std::optional<TimePoint>) override {
    return Closed();
  }
  Result<> RescheduleAllPending(TimePoint) override { return Closed(); }
  Result<std::vector<std::pair<int64_t, TimePoint>>> ChannelHolds(TimePoint) override { return Closed(); }
  Result<LogPage> Log(size_t, std::optional<int64_t>) override { return Closed(); }
  Result<std::optional<std::string>> Body(int64_t) override { return Closed(); }
  Result<std::optional<MailEntry>> Entry(int64_t) override { return Closed(); }
  Result<std::optional<MailEntry>> Requeue(int64_t, TimePoint, const std::optional<std::string>&) override {
    return Closed();
  }
  Result<int64_t> PruneSent(TimePoint) override { return Closed(); }
  Result<Counts> CountByKind() override { return Closed(); }
  Result<int64_t> HighestChannelId() override { return Closed(); }
  Result<Backlog> Stuck(TimePoint, TimePoint) override { return Closed(); }
  Result<std::vector<MailEntry>> FailedSince(TimePoint, size_t) override { return Closed(); }
  Result<std::optional<AlertRecord>> LastAlert() override { return Closed(); }
  Result<int64_t> RecordAlert(const NewMail&, TimePoint) override { return Closed(); }
  Result<> RecordDigestOrders(const std::vector<DigestOrder>&) override { return Closed(); }
  Result<std::vector<DigestOrder>> DigestOrdersSince(TimePoint) override { return Closed(); }
  Result<std::optional<int64_t>> LastDigestDay() override { return Closed(); }
  Result<> RecordDigest(const std::vector<NewMail>&, int64_t, TimePoint, TimePoint) override { return Closed(); }

 private:
  static Error Closed() { return Error{"the notification journal is not open"}; }
};

// Holds the journal for this process alone, so that a second instance started in the
// same folder stops before its first pass instead of recording the same orders again.
// The descriptor stays open for the process's life, never closed: closing any
// descriptor of the file would also drop the fcntl locks SQLite holds on it. flock and
// fcntl locks do not interfere. A journal that could not be created is not there to
// share.
Result<> HoldForThisProcess(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    return Error{path + ": in use by another process (is the service already running in this folder?)"};
  }
  return {};
}

}  // namespace

std::string_view KindName(MailKind kind) { return kind == MailKind::kSupplier ? "supplier" : "owner"; }

std::string_view StatusName(MailStatus status) {
  switch (status) {
    case MailStatus::kSent:
      return "sent";
    case MailStatus::kFailed:
      return "failed";
    case MailStatus::kMerged:
      return "merged";
    case MailStatus::kPending:
      break;
  }
  return "pending";
}

// A journal that keeps no channel messages of its own (a test's stand-in) folds none.
Result<std::vector<WaitingMessage>> Journal::WaitingMessages(int64_t, const std::vector<int64_t>&) {
  return std::vector<WaitingMessage>{};
}

Result<std::optional<int64_t>> Journal::MergeMessages(const std::vector<int64_t>&, const NewMail&, TimePoint) {
  return std::optional<int64_t>{};
}

void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::logic_error("the value of a failed journal call was used: " + e.text);
}

std::unique_ptr<Journal> NotOpen() { return std::make_unique<NotOpenJournal>(); }

std::unique_ptr<Journal> OpenAtStartUp(const config::Config& config,
                                       std::function<std::optional<lease::Fence>()> fence) {
  const std::string& backend = config.journal.backend;
  if (config::Shared(config.journal)) {
    MysqlOptions options = MysqlOptionsFor(config.database, config.journal);
    options.fence = std::move(fence);
    Result<std::unique_ptr<Journal>> opened = OpenMysql(std::move(options));
    if (!opened) utils::Fatal("Error opening notification journal: " + opened.error().text);
    // A move from the file beside the service: its cursors and pending mails come along
    // once, into tables nothing has used yet. The file stays as it is.
    const std::string file(kFilename);
    Result<std::optional<Imported>> imported = ImportSqlite(**opened, file);
    if (!imported) {
      utils::Println("Not imported from " + file +
                     " (tried again at the next start): " + imported.error().text);
    } else if (const auto& got = *imported; got && (got->cursors != 0 || got->mails != 0 ||
                                                    got->log_entries != 0 || got->digest_orders != 0)) {
      utils::Println("Imported " + std::to_string(got->cursors) + " cursor(s) and " +
                     std::to_string(got->mails) + " pending mail(s) from " + file +
                     " into the MySQL notification journal, with " + std::to_string(got->log_entries) +
                     " earlier entr(ies) of the delivery log and " + std::to_string(got->digest_orders) +
                     " order(s) kept for the daily digest");
    }
    return std::move(*opened);
  }
  if (backend != config::kJournalSqlite && !backend.empty()) {
    utils::Fatal("Error opening notification journal: unknown backend \"" + backend + "\" (sqlite or mysql)");
  }
  Result<std::unique_ptr<Journal>> opened = OpenSqlite(std::string(kFilename));
  if (!opened) utils::Fatal("Error opening notification journal: " + opened.error().text);
  if (Result<> held = HoldForThisProcess(std::string(kFilename)); !held) {
    utils::Fatal("Error opening notification journal: " + held.error().text);
  }
  return std::move(*opened);
}

}  // namespace journal
