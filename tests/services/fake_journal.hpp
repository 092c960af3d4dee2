// An in-memory journal for tests of the pass: the cursors and the recorded passes,
// switches that make every read or write fail as a locked or read-only journal would,
// and a hook that runs just before a pass is recorded (another pass moving the cursor).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "journal/journal.hpp"

namespace services_test {

class FakeJournal : public journal::Journal {
 public:
  struct Pass {
    std::string shop;
    int64_t cursor = 0;
    std::vector<journal::NewMail> mails;
  };

  bool fail_reads = false;
  bool fail_writes = false;
  std::function<void()> before_record;  // runs unlocked: it may call SetCursor

  // Back to an empty journal.
  void Reset() {
    std::lock_guard lock(mutex_);
    fail_reads = fail_writes = false;
    before_record = nullptr;
    cursors_.clear();
    passes_.clear();
  }

  std::map<std::string, int64_t> cursors() const {
    std::lock_guard lock(mutex_);
    return cursors_;
  }
  std::vector<Pass> passes() const {
    std::lock_guard lock(mutex_);
    return passes_;
  }
  // Every recorded mail, in recording order.
  std::vector<journal::NewMail> mails() const {
    std::vector<journal::NewMail> all;
    for (const auto& pass : passes()) all.insert(all.end(), pass.mails.begin(), pass.mails.end());
    return all;
  }

  std::optional<int64_t> Cursor(std::string_view shop) override {
    std::lock_guard lock(mutex_);
    if (fail_reads) throw journal::JournalError("database is locked");
    auto it = cursors_.find(std::string(shop));
    if (it == cursors_.end()) return std::nullopt;
    return it->second;
  }
  void SetCursor(std::string_view shop, int64_t cursor) override {
    std::lock_guard lock(mutex_);
    if (fail_writes) throw journal::JournalError("attempt to write a readonly database");
    cursors_[std::string(shop)] = cursor;
  }
  void RecordPass(std::string_view shop, std::optional<int64_t> from, int64_t cursor,
                  const std::vector<journal::NewMail>& mails, journal::TimePoint) override {
    if (before_record) before_record();
    std::lock_guard lock(mutex_);
    if (fail_writes) throw journal::JournalError("attempt to write a readonly database");
    auto it = cursors_.find(std::string(shop));
    if ((it == cursors_.end() ? std::nullopt : std::optional<int64_t>(it->second)) != from) {
      throw journal::JournalError("the cursor has moved");
    }
    cursors_[std::string(shop)] = cursor;
    passes_.push_back({std::string(shop), cursor, mails});
  }

  std::vector<journal::DueMail> Due(journal::TimePoint, size_t, const std::vector<int64_t>&) override {
    return {};
  }
  std::optional<journal::TimePoint> NextDue() override { return std::nullopt; }
  void MarkSent(const std::vector<int64_t>&, journal::TimePoint) override {}
  void MarkAttemptFailed(int64_t, int64_t, std::string_view, std::optional<journal::TimePoint>) override {}
  void RescheduleAllPending(journal::TimePoint) override {}
  journal::LogPage Log(size_t, std::optional<int64_t>) override { return {}; }
  std::optional<std::string> Body(int64_t) override { return std::nullopt; }
  std::optional<journal::MailEntry> Entry(int64_t) override { return std::nullopt; }
  std::optional<journal::MailEntry> Requeue(int64_t, journal::TimePoint, const std::optional<std::string>&) override {
    return std::nullopt;
  }
  int64_t PruneSent(journal::TimePoint) override { return 0; }
  journal::Counts CountByKind() override { return {}; }
  journal::Backlog Stuck(journal::TimePoint, journal::TimePoint) override { return {}; }
  std::vector<journal::MailEntry> FailedSince(journal::TimePoint, size_t) override { return {}; }
  std::optional<journal::AlertRecord> LastAlert() override { return std::nullopt; }
  int64_t RecordAlert(const journal::NewMail&, journal::TimePoint) override { return 0; }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, int64_t> cursors_;
  std::vector<Pass> passes_;
};

}  // namespace services_test
