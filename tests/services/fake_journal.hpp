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

// Cursor, SetCursor and RecordPass carry real state, guarded by one mutex; the remaining overrides
// ignore their arguments and report success with an empty, zero or default result. A pass reads
// its cursor, then hands it back to RecordPass as `from`, which stores the new cursor and the
// mails only if the cursor is still the same. Tests read the outcome through cursors(), passes()
// and mails(), which return copies and so can be used while another thread records. A test that
// needs another answer from a stub derives from this class and overrides it.
class FakeJournal : public journal::BlockingJournal {
 public:
  // One successful RecordPass call; `cursor` is the value the pass moved to, not the one it
  // started from. Refused calls leave no entry.
  struct Pass {
    std::string shop;
    int64_t cursor = 0;
    std::vector<journal::NewMail> mails;
  };

  // Only Cursor obeys this switch. RecordPass still compares cursors while it is set, and the
  // stubs go on succeeding.
  bool fail_reads = false;
  // Makes SetCursor and RecordPass return an error before they change anything.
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
    // passes() takes the lock and returns a copy, so this method must not lock as well: the mutex
    // is not recursive.
    for (const auto& pass : passes()) all.insert(all.end(), pass.mails.begin(), pass.mails.end());
    return all;
  }

  utils::Result<std::optional<int64_t>> Cursor(std::string_view shop) override {
    std::lock_guard lock(mutex_);
    if (fail_reads) return utils::Error{"database is locked", nullptr};
    auto it = cursors_.find(std::string(shop));
    // A shop without a cursor is a success holding nullopt, distinct from a stored 0 and from a
    // failed read.
    if (it == cursors_.end()) return std::optional<int64_t>();
    return std::optional<int64_t>(it->second);
  }
  // Overwrites without comparing, so the cursor may also go backwards, and adds no entry to the
  // passes.
  utils::Result<> SetCursor(std::string_view shop, int64_t cursor) override {
    std::lock_guard lock(mutex_);
    if (fail_writes) return utils::Error{"attempt to write a readonly database", nullptr};
    cursors_[std::string(shop)] = cursor;
    return {};
  }
  utils::Result<> RecordPass(std::string_view shop, std::optional<int64_t> from, int64_t cursor,
                               const std::vector<journal::NewMail>& mails, journal::TimePoint) override {
    // Must stay ahead of the lock, since a hook that calls SetCursor would otherwise deadlock. It
    // also runs when the write is then refused by fail_writes.
    if (before_record) before_record();
    std::lock_guard lock(mutex_);
    if (fail_writes) return utils::Error{"attempt to write a readonly database", nullptr};
    auto it = cursors_.find(std::string(shop));
    // A missing cursor matches only a `from` of nullopt, not 0. If a pass read 3 and the hook then
    // set 5, 5 != 3 gives kCursorMoved and the cursor stays at 5.
    if ((it == cursors_.end() ? std::nullopt : std::optional<int64_t>(it->second)) != from) {
      return utils::Error{.text = "the cursor has moved", .cause = nullptr, .kind = utils::Error::Kind::kCursorMoved};
    }
    cursors_[std::string(shop)] = cursor;
    // Reached only after both checks and under the same lock as the cursor update, so a refused
    // call changes neither.
    passes_.push_back({std::string(shop), cursor, mails});
    return {};
  }

  // Mails given to RecordPass never come due here; they can be seen only through passes() and
  // mails().
  utils::Result<std::vector<journal::DueMail>> Due(journal::TimePoint, size_t,
                                                     const std::vector<int64_t>&) override {
    return std::vector<journal::DueMail>();
  }
  utils::Result<std::vector<journal::DueMail>> DueMessages(journal::TimePoint, size_t,
                                                             const std::vector<int64_t>&) override {
    return std::vector<journal::DueMail>();
  }
  utils::Result<> Defer(const std::vector<std::pair<int64_t, journal::TimePoint>>&) override { return {}; }
  utils::Result<std::optional<journal::TimePoint>> NextDue() override {
    return std::optional<journal::TimePoint>();
  }
  utils::Result<> MarkSent(const std::vector<int64_t>&, journal::TimePoint) override { return {}; }
  utils::Result<> MarkAttemptFailed(int64_t, int64_t, std::string_view,
                                      std::optional<journal::TimePoint>) override {
    return {};
  }
  utils::Result<> RescheduleAllPending(journal::TimePoint) override { return {}; }
  utils::Result<std::vector<std::pair<int64_t, journal::TimePoint>>> ChannelHolds(journal::TimePoint) override {
    return std::vector<std::pair<int64_t, journal::TimePoint>>();
  }
  utils::Result<journal::LogPage> Log(size_t, std::optional<int64_t>) override {
    return journal::LogPage();
  }
  utils::Result<std::optional<std::string>> Body(int64_t) override { return std::optional<std::string>(); }
  utils::Result<std::optional<journal::MailEntry>> Entry(int64_t) override {
    return std::optional<journal::MailEntry>();
  }
  utils::Result<std::optional<journal::MailEntry>> Requeue(int64_t, journal::TimePoint,
                                                             const std::optional<std::string>&) override {
    return std::optional<journal::MailEntry>();
  }
  utils::Result<int64_t> PruneSent(journal::TimePoint) override { return int64_t{0}; }
  utils::Result<journal::Counts> CountByKind() override { return journal::Counts(); }
  utils::Result<int64_t> HighestChannelId() override { return int64_t{0}; }
  utils::Result<journal::Backlog> Stuck(journal::TimePoint, journal::TimePoint) override {
    return journal::Backlog();
  }
  utils::Result<std::vector<journal::MailEntry>> FailedSince(journal::TimePoint, size_t) override {
    return std::vector<journal::MailEntry>();
  }
  utils::Result<std::optional<journal::AlertRecord>> LastAlert() override {
    return std::optional<journal::AlertRecord>();
  }
  // The alert is dropped, so LastAlert still answers nullopt afterwards.
  utils::Result<int64_t> RecordAlert(const journal::NewMail&, journal::TimePoint) override {
    return int64_t{0};
  }
  utils::Result<> RecordDigestOrders(const std::vector<journal::DigestOrder>&) override { return {}; }
  utils::Result<std::vector<journal::DigestOrder>> DigestOrdersSince(journal::TimePoint) override {
    return std::vector<journal::DigestOrder>();
  }
  utils::Result<std::optional<int64_t>> LastDigestDay() override { return std::optional<int64_t>(); }
  // The day is not kept: LastDigestDay goes on answering nullopt after a digest is recorded.
  utils::Result<> RecordDigest(const std::vector<journal::NewMail>&, int64_t, journal::TimePoint,
                                 journal::TimePoint) override {
    return {};
  }

 private:
  // Mutable so that the const accessors can lock it.
  mutable std::mutex mutex_;
  std::map<std::string, int64_t> cursors_;
  std::vector<Pass> passes_;
};

}  // namespace services_test
