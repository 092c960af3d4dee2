// The journal's words, the process's journal and its start-up step.
#include "journal/journal.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "utils/log.hpp"

namespace journal {
namespace {

// Holds the journal for this process alone, so that a second instance started in the
// same folder stops before its first pass instead of recording the same orders again.
// The descriptor stays open for the process's life, never closed: closing any
// descriptor of the file would also drop the fcntl locks SQLite holds on it. flock and
// fcntl locks do not interfere. A journal that could not be created is not there to
// share.
utils::Result<> HoldForThisProcess(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    return utils::Error{path + ": in use by another process (is the service already running in this folder?)",
                        nullptr};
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
utils::Result<std::vector<WaitingMessage>> BlockingJournal::WaitingMessages(int64_t,
                                                                            const std::vector<int64_t>&) {
  return std::vector<WaitingMessage>{};
}

utils::Result<std::optional<int64_t>> BlockingJournal::MergeMessages(const std::vector<int64_t>&,
                                                                     const NewMail&, TimePoint) {
  return std::optional<int64_t>{};
}

std::unique_ptr<BlockingJournal> OpenAtStartUp(const config::Config& config,
                                               std::function<std::optional<lease::Fence>()> fence) {
  const std::string& backend = config.journal.backend;
  if (config::Shared(config.journal)) {
    MysqlOptions options = MysqlOptionsFor(config.database, config.journal);
    options.fence = std::move(fence);
    utils::Result<std::unique_ptr<BlockingJournal>> opened = OpenMysql(std::move(options));
    if (!opened) utils::Fatal("Error opening notification journal: " + opened.error().text);
    // A move from the file beside the service: its cursors and pending mails come along
    // once, into tables nothing has used yet. The file stays as it is.
    const std::string file(kFilename);
    utils::Result<std::optional<Imported>> imported = ImportSqlite(**opened, file);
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
  utils::Result<std::unique_ptr<BlockingJournal>> opened = OpenSqlite(std::string(kFilename));
  if (!opened) utils::Fatal("Error opening notification journal: " + opened.error().text);
  if (utils::Result<> held = HoldForThisProcess(std::string(kFilename)); !held) {
    utils::Fatal("Error opening notification journal: " + held.error().text);
  }
  return std::move(*opened);
}

}  // namespace journal
