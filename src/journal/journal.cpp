// The journal's words, the process's journal and its start-up step.
#include "journal/journal.hpp"

#include "utils/log.hpp"

namespace journal {
namespace {

std::unique_ptr<Journal>& Slot() {
  static std::unique_ptr<Journal> journal;
  return journal;
}

}  // namespace

std::string_view KindName(MailKind kind) { return kind == MailKind::kSupplier ? "supplier" : "owner"; }

std::string_view StatusName(MailStatus status) {
  switch (status) {
    case MailStatus::kSent:
      return "sent";
    case MailStatus::kFailed:
      return "failed";
    case MailStatus::kPending:
      break;
  }
  return "pending";
}

Journal& Current() {
  if (!Slot()) throw JournalError("the notification journal is not open");
  return *Slot();
}

void SetCurrent(std::unique_ptr<Journal> journal) { Slot() = std::move(journal); }

void OpenAtStartUp() {
  try {
    SetCurrent(OpenSqlite(std::string(kFilename)));
  } catch (const JournalError& e) {
    utils::Fatal(std::string("Error opening notification journal: ") + e.what());
  }
}

}  // namespace journal
