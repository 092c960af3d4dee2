// A journal that hands every call to another: tests derive from it to watch or hook
// the few calls they are about, and forward the rest unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "journal/journal.hpp"

namespace testing_support {

// Wraps a journal by reference and turns each override into one call of the same method on it,
// with the arguments in the same order and the result returned as it came, errors and empty
// optionals included. It adds no state or locking, so rules on threads and call order stay those
// of the wrapped journal. A derived class sees only calls made through the wrapper: one that the
// wrapped journal makes on itself does not come back here. A virtual with a default body added to
// the base needs a forwarder here too, or calls to it would stop at that default.
class ForwardingJournal : public journal::BlockingJournal {
 public:
  // Only the reference is kept, so `inner` must outlive the wrapper. To stack wrappers, pass the
  // lower one as a `BlockingJournal&`: given as a ForwardingJournal, it selects the copy
  // constructor instead of this one.
  explicit ForwardingJournal(journal::BlockingJournal& inner) : inner_(inner) {}

  // The result has three outcomes: an error, success without a value, and success with one. A hook
  // that looks at the cursor has to test the Result before the optional.
  utils::Result<std::optional<int64_t>> Cursor(std::string_view shop) override {
    return inner_.Cursor(shop);
  }
  utils::Result<> SetCursor(std::string_view shop, int64_t cursor) override {
    return inner_.SetCursor(shop, cursor);
  }
  // The cursor and the mails travel in one call, so an override that returns an error without
  // forwarding keeps both from the wrapped journal.
  utils::Result<> RecordPass(std::string_view shop, std::optional<int64_t> from, int64_t cursor,
                               const std::vector<journal::NewMail>& mails, journal::TimePoint now) override {
    return inner_.RecordPass(shop, from, cursor, mails, now);
  }
  utils::Result<std::vector<journal::DueMail>> Due(journal::TimePoint now, size_t limit,
                                                     const std::vector<int64_t>& skip) override {
    return inner_.Due(now, limit, skip);
  }
  // Forwarded apart from Due, so a test that counts or blocks both kinds of fetch has to override
  // both.
  utils::Result<std::vector<journal::DueMail>> DueMessages(journal::TimePoint now, size_t per_channel,
                                                             const std::vector<int64_t>& skip) override {
    return inner_.DueMessages(now, per_channel, skip);
  }
  utils::Result<> Defer(const std::vector<std::pair<int64_t, journal::TimePoint>>& until) override {
    return inner_.Defer(until);
  }
  utils::Result<std::vector<journal::WaitingMessage>> WaitingMessages(int64_t channel_id,
                                                                        const std::vector<int64_t>& skip) override {
    return inner_.WaitingMessages(channel_id, skip);
  }
  utils::Result<std::optional<int64_t>> MergeMessages(const std::vector<int64_t>& ids,
                                                        const journal::NewMail& catch_up,
                                                        journal::TimePoint now) override {
    return inner_.MergeMessages(ids, catch_up, now);
  }
  utils::Result<std::optional<journal::TimePoint>> NextDue() override { return inner_.NextDue(); }
  utils::Result<> MarkSent(const std::vector<int64_t>& ids, journal::TimePoint at) override {
    return inner_.MarkSent(ids, at);
  }
  // `id` and `attempts` have the same type, so the compiler would not notice a swap: a failure of
  // mail 7 after 2 attempts would be passed on as mail 2 after 7.
  utils::Result<> MarkAttemptFailed(int64_t id, int64_t attempts, std::string_view error,
                                      std::optional<journal::TimePoint> next_attempt) override {
    return inner_.MarkAttemptFailed(id, attempts, error, next_attempt);
  }
  utils::Result<> RescheduleAllPending(journal::TimePoint now) override {
    return inner_.RescheduleAllPending(now);
  }
  utils::Result<std::vector<std::pair<int64_t, journal::TimePoint>>> ChannelHolds(
      journal::TimePoint now) override {
    return inner_.ChannelHolds(now);
  }
  utils::Result<journal::LogPage> Log(size_t limit, std::optional<int64_t> before) override {
    return inner_.Log(limit, before);
  }
  utils::Result<std::optional<std::string>> Body(int64_t id) override { return inner_.Body(id); }
  utils::Result<std::optional<journal::MailEntry>> Entry(int64_t id) override { return inner_.Entry(id); }
  utils::Result<std::optional<journal::MailEntry>> Requeue(int64_t id, journal::TimePoint now,
                                                             const std::optional<std::string>& to) override {
    return inner_.Requeue(id, now, to);
  }
  utils::Result<int64_t> PruneSent(journal::TimePoint before) override { return inner_.PruneSent(before); }
  utils::Result<journal::Counts> CountByKind() override { return inner_.CountByKind(); }
  utils::Result<int64_t> HighestChannelId() override { return inner_.HighestChannelId(); }
  // Both bounds are TimePoints, so only their order tells them apart.
  utils::Result<journal::Backlog> Stuck(journal::TimePoint failed_since,
                                          journal::TimePoint late_before) override {
    return inner_.Stuck(failed_since, late_before);
  }
  utils::Result<std::vector<journal::MailEntry>> FailedSince(journal::TimePoint since,
                                                               size_t limit) override {
    return inner_.FailedSince(since, limit);
  }
  utils::Result<std::optional<journal::AlertRecord>> LastAlert() override { return inner_.LastAlert(); }
  utils::Result<int64_t> RecordAlert(const journal::NewMail& mail, journal::TimePoint now) override {
    return inner_.RecordAlert(mail, now);
  }
  utils::Result<> RecordDigestOrders(const std::vector<journal::DigestOrder>& orders) override {
    return inner_.RecordDigestOrders(orders);
  }
  utils::Result<std::vector<journal::DigestOrder>> DigestOrdersSince(journal::TimePoint since) override {
    return inner_.DigestOrdersSince(since);
  }
  utils::Result<std::optional<int64_t>> LastDigestDay() override { return inner_.LastDigestDay(); }
  // `now` and `drop_before` share a type as well; an override that forwards by hand must keep them
  // in this order.
  utils::Result<> RecordDigest(const std::vector<journal::NewMail>& mails, int64_t day,
                                 journal::TimePoint now, journal::TimePoint drop_before) override {
    return inner_.RecordDigest(mails, day, now, drop_before);
  }

 protected:
  // Protected so that an override can go on to the wrapped journal directly; calling its own
  // method by its plain name would recurse.
  journal::BlockingJournal& inner_;
};

}  // namespace testing_support
