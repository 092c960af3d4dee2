// The journal as the service calls it (journal::OnWorker): a backend's blocking calls run
// on the file worker, never on the thread that awaits them, in the order handed in, on
// arguments that the call's awaitable owns.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "journal/journal.hpp"
#include "support/coroutine.hpp"
#include "support/forwarding_journal.hpp"
#include "support/support.hpp"
#include "utils/file_worker.hpp"

namespace {

using journal::MailKind;
using testing_support::RunTask;

const journal::TimePoint kT0 = journal::TimePoint(std::chrono::hours(24 * 20000));

// Notes the thread each cursor call ran on.
class ThreadWatch : public testing_support::ForwardingJournal {
 public:
  using ForwardingJournal::ForwardingJournal;
  utils::Result<std::optional<int64_t>> Cursor(std::string_view shop) override {
    ran_on = std::this_thread::get_id();
    return ForwardingJournal::Cursor(shop);
  }
  utils::Result<> SetCursor(std::string_view shop, int64_t cursor) override {
    ran_on = std::this_thread::get_id();
    return ForwardingJournal::SetCursor(shop, cursor);
  }
  std::atomic<std::thread::id> ran_on{};
};

class WorkerJournalTest : public ::testing::Test {
 protected:
  testing_support::TempDir dir_;
  std::unique_ptr<journal::BlockingJournal> backend_ =
      journal::OpenSqlite(dir_.File("order-notifier.db")).value();
  ThreadWatch watch_{*backend_};
  utils::FileWorker worker_;
  std::unique_ptr<journal::Journal> journal_ = journal::OnWorker(watch_, worker_);
};

TEST_F(WorkerJournalTest, CallsRunOnTheWorkerNotOnTheAwaitingThread) {
  ASSERT_TRUE(RunTask(journal_->SetCursor("shop", 4)));
  EXPECT_NE(std::thread::id{}, watch_.ran_on.load());
  EXPECT_NE(std::this_thread::get_id(), watch_.ran_on.load());
  watch_.ran_on = std::thread::id{};
  EXPECT_EQ(4, RunTask(journal_->Cursor("shop")).value());
  EXPECT_NE(std::this_thread::get_id(), watch_.ran_on.load());
}

// Calls started together run one at a time in the order they were made: the read sees
// both writes before it.
TEST_F(WorkerJournalTest, CallsStartedTogetherRunInTheOrderMade) {
  std::vector<net::awaitable<utils::Result<>>> writes;
  writes.push_back(journal_->SetCursor("shop", 1));
  writes.push_back(journal_->SetCursor("shop", 2));
  for (const utils::Result<>& written : testing_support::RunTogether(std::move(writes))) EXPECT_TRUE(written);
  EXPECT_EQ(2, RunTask(journal_->Cursor("shop")).value());
}

// A call awaited after its arguments are gone works on its own copies of them (the
// service names each awaitable before awaiting it).
TEST_F(WorkerJournalTest, ACallOwnsItsArgumentsUntilItIsAwaited) {
  auto call = [this] {
    std::string shop = "127.0.0.1:3306/" + std::string(64, 's');  // past any short-string buffer
    std::vector<journal::NewMail> mails{{MailKind::kOwner, "o@example.com", "subject", "body", {5}}};
    return journal_->RecordPass(shop, std::nullopt, 5, mails, kT0);
  }();
  ASSERT_TRUE(RunTask(std::move(call)));
  EXPECT_EQ(5, backend_->Cursor("127.0.0.1:3306/" + std::string(64, 's')).value());
  journal::LogPage page = backend_->Log(10, std::nullopt).value();
  ASSERT_EQ(1u, page.items.size());
  EXPECT_EQ("o@example.com", page.items[0].to);
  EXPECT_EQ(std::vector<int64_t>{5}, page.items[0].order_ids);
}

}  // namespace
