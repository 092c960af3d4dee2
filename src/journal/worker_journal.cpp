// The journal's calls on the file worker: each blocking call of a backend runs there,
// and the awaiting coroutine resumes on its own executor with the result.
#include <memory>
#include <utility>

#include "journal/journal.hpp"
#include "utils/file_worker.hpp"

namespace journal {
namespace {

// Gives a blocking journal backend an awaitable face. Each override packs its arguments and a
// reference to the backend into a callable, hands that to the file worker, and awaits the outcome,
// which it returns unchanged, errors included. The class keeps no journal data and no lock of its
// own, only the backend, an optional owner for it and the worker. Both of those must stay alive
// until the last call has finished, and the factories at the end decide who keeps the backend
// alive.
class WorkerJournal final : public Journal {
 public:
  // `owned` may be null, in which case `backend` belongs to the caller. When it is set, `backend`
  // must refer to the object it points to; moving the pointer leaves that object at the same
  // address, so the reference stays valid.
  WorkerJournal(std::unique_ptr<BlockingJournal> owned, BlockingJournal& backend, utils::FileWorker& worker)
      : owned_(std::move(owned)), backend_(backend), worker_(worker) {}

  // Arguments come by value because this is a lazily started coroutine: its body runs only once
  // awaited, when a caller's temporary behind a reference could already be gone. An awaitable that
  // is dropped without being awaited therefore queues nothing.
  net::awaitable<utils::Result<std::optional<int64_t>>> Cursor(std::string shop) override {
    // The callable owns the string and refers to the backend directly, not to `this` or the
    // coroutine's frame, so running it needs neither of them. `shop` is moved from here on and
    // must not be read again in this body.
    auto call = [&backend = backend_, shop = std::move(shop)] { return backend.Cursor(shop); };
    auto run = worker_.Run(std::move(call));
    // An awaitable can only be moved, so a named one has to be given up with std::move to be
    // awaited.
    co_return co_await std::move(run);
  }
  net::awaitable<utils::Result<>> SetCursor(std::string shop, int64_t cursor) override {
    // Moving an int64_t just copies it; the move matters only for captures that own memory, such
    // as the string.
    auto call = [&backend = backend_, shop = std::move(shop), cursor = std::move(cursor)] {
      return backend.SetCursor(shop, cursor);
    };
    auto run = worker_.Run(std::move(call));
    co_return co_await std::move(run);
  }
  // The pass travels as one callable, so the new cursor and its mails reach the backend in a
  // single call. Splitting it into two awaits would let other coroutines run between the halves.
  net::awaitable<utils::Result<>> RecordPass(std::string shop, std::optional<int64_t> from, int64_t cursor,
                                             std::vector<NewMail> mails, TimePoint now) override {
    // An empty `from` is passed on as empty, so the backend can tell it from a cursor of 0.
    auto call = [&backend = backend_, shop = std::move(shop), from = std::move(from),
                 cursor = std::move(cursor), mails = std::move(mails),
                 now = std::move(now)] { return backend.RecordPass(shop, from, cursor, mails, now); };
    auto run = worker_.Run(std::move(call));
    co_return co_await std::move(run);
  }
  // `now` is fixed by the caller, not read on the worker: a call made with 12:00:00 that waits two
  // seconds for its turn still hands 12:00:00 to the backend.
  net::awaitable<utils::Result<std::vector<DueMail>>> Due(TimePoint now, size_t limit,
                                                          std::vector<int64_t> skip) override {
    // `skip` is a snapshot. An id the caller adds to its own list after making the call is not
    // seen by this query.
    auto call = [&backend = backend_, now = std::move(now), limit = std::move(limit),
                 skip = std::move(skip)] { return backend.Due(now, limit, skip); };
    auto run = worker_.Run(std::move(call));
    co_return co_await std::move(run);
  }
  net::awaitable<utils::Result<std::vector<DueMail>>> DueMessages(TimePoint now, size_t per_channel,
                                                                  std::vector<int64_t> skip) override {
    auto call = [&backend = backend_, now = std::move(now), per_channel = std::move(per_channel),
                 skip = std::move(skip)] { return backend.DueMessages(now, per_channel, skip); };
    auto run = worker_.Run(std::move(call));
    co_return co_await std::move(run);
  }
  net::awaitable<utils::Result<>> Defer(std::vector<std::pair<int64_t, TimePoint>> until) override {
    // The lambda is not mutable, so its captures are const inside it: the backend gets a const
    // vector and cannot move the contents out.
    auto call = [&backend = backend_, until = std::move(until)] { return backend.Defer(until); };
    auto run = worker_.Run(std::move(call));
    co_return co_await std::move(run);
  }
  net::awaitable<utils::Result<std::vector<WaitingMessage>>> WaitingMessages(
      int64_t channel_id, std::vector<int64_t> skip) override {
    auto call = [&backend = backend_, channel_id = std::move(channel_id), skip = std::move(skip)] {
      return backend.WaitingMessages(channel_id, skip);
    };
    auto run = worker_.Run(std::move(call));
    co_return co_await std::move(run);
  }
  // Ids and the replacing mail go in one call for the same reason as in RecordPass: no other
  // coroutine gets a turn between them.
  net::awaitable<utils::Result<std::optional<int64_t>>> MergeMessages(std::vector<int64_t> ids,
                                                                      NewMail catch_up,
                                                                      TimePoint now) override {
    auto call = [&backend = backend_, ids = std::move(ids), catch_up = std::move(catch_up),
                 now = std::move(now)] { return backend.MergeMessages(ids, catch_up, now); };
    auto run = worker_.Run(std::move(call));
    co_return co_await std::move(run);
  }
  // There are two layers to the answer: a failed call is an error in the Result, while an empty
  // optional inside a successful Result is a valid answer. Callers must check the outer one first.
  net::awaitable<utils::Result<std::optional<TimePoint>>> NextDue() override {
    auto call = [&backend = backend_] { return backend.NextDue(); };
    auto run = worker_.Run(std::move(call));
    co_return co_await std::move(run);
  }
  net::awaitable<utils::Result<>> MarkSent(std::vector<int64_t> ids, TimePoint at) override {
    auto call = [&backend = backend_, ids = std::move(ids), at = std::move(at)] {
      return backend.MarkSent(ids, at);
    };
    auto run = worker_.Run(std::move(call));
    co_return co_await std::move(run);
  }
  net::awaitable<utils::Result<>> MarkAttemptFailed(int64_t id, int64_t attempts, std::string error,
                                                    std::optional<TimePoint> next_attempt) override {
    // An empty `next_attempt` reaches the backend as empty; no default time is put in its place
    // here.
    auto call = [&backend = backend_, id = std::move(id), attempts = std::move(attempts),
                 error = std::move(error), next_attempt = std::move(next_attempt)] {
      return backend.MarkAttemptFailed(id, attempts, error, next_attempt);
    };
    auto run = worker_.Run(std::move(call));
    co_return co_await std::move(run);
  }
  net::awaitable<utils::Result<>> RescheduleAllPending(TimePoint now) override {
    auto call = [&backend = backend_, now = std::move(now)] { return backend.RescheduleAllPending(now); };
    auto run = worker_.Run(std::move(call));
    co_return co_await std::move(run);
  }
  net::awaitable<utils::Result<std::vector<std::pair<int64_t, TimePoint>>>> ChannelHolds(
      TimePoint now) override {
    auto call = [&backend = backend_, now = std::move(now)] { return backend.ChannelHolds(now); };
    auto run = worker_.Run(std::move(call));
    co_return co_await std::move(run);
  }
  net::awaitable<utils::Result<LogPage>> Log(size_t limit, std::optional<int64_t> before) override {
    // Neither `limit` nor `before` is checked or clamped on the way, so a limit of 0 arrives as 0.
    auto call = [&backend = backend_, limit = std::move(limit), before = std::move(before)] {
      return backend.Log(limit, before);
    };
    auto run = worker_.Run(std::move(call));
    co_return co_await std::move(run);
  }
  net::awaitable<utils::Result<std::optional<std::string>>> Body(int64_t id) override {
    auto call = [&backend = backend_, id = std::move(id)] { return backend.Body(id); };
    auto run = worker_.Run(std::move(call));
    co_return co_await std::move(run);
  }
  net::awaitable<utils::Result<std::optional<MailEntry>>> Entry(int64_t id) override {
    auto call = [&backend = backend_, id = std::move(id)] { return backend.Entry(id); };
    auto run = worker_.Run(std::move(call));
    co_return co_await std::move(run);
  }
  net::awaitable<utils::Result<std::optional<MailEntry>>> Requeue(int64_t id, TimePoint now,
                                                                  std::optional<std::string> to) override {
    // `to` keeps the difference between no address given and an empty string, since the optional
    // is forwarded whole.
    auto call = [&backend = backend_, id = std::move(id), now = std::move(now), to = std::move(to)] {
      return backend.Requeue(id, now, to);
    };
    auto run = worker_.Run(std::move(call));
    co_return co_await std::move(run);
  }
  net::awaitable<utils::Result<int64_t>> PruneSent(TimePoint before) override {
    auto call = [&backend = backend_, before = std::move(before)] { return backend.PruneSent(before); };
    auto run = worker_.Run(std::move(call));
    co_return co_await std::move(run);
  }
  net::awaitable<utils::Result<Counts>> CountByKind() override {
    auto call = [&backend = backend_] { return backend.CountByKind(); };
    auto run = worker_.Run(std::move(call));
    co_return co_await std::move(run);
  }
  net::awaitable<utils::Result<int64_t>> HighestChannelId() override {
    auto call = [&backend = backend_] { return backend.HighestChannelId(); };
    auto run = worker_.Run(std::move(call));
    co_return co_await std::move(run);
  }
  net::awaitable<utils::Result<Backlog>> Stuck(TimePoint failed_since, TimePoint late_before) override {
    // Both arguments are TimePoints, so the compiler would not notice a swap: the order must match
    // the backend's parameters.
    auto call = [&backend = backend_, failed_since = std::move(failed_since),
                 late_before = std::move(late_before)] { return backend.Stuck(failed_since, late_before); };
    auto run = worker_.Run(std::move(call));
    co_return co_await std::move(run);
  }
  net::awaitable<utils::Result<std::vector<MailEntry>>> FailedSince(TimePoint since, size_t limit) override {
    auto call = [&backend = backend_, since = std::move(since), limit = std::move(limit)] {
      return backend.FailedSince(since, limit);
    };
    auto run = worker_.Run(std::move(call));
    co_return co_await std::move(run);
  }
  net::awaitable<utils::Result<std::optional<AlertRecord>>> LastAlert() override {
    auto call = [&backend = backend_] { return backend.LastAlert(); };
    auto run = worker_.Run(std::move(call));
    co_return co_await std::move(run);
  }
  net::awaitable<utils::Result<int64_t>> RecordAlert(NewMail mail, TimePoint now) override {
    // The mail is moved into the callable, so its text is not copied again on this step.
    auto call = [&backend = backend_, mail = std::move(mail), now = std::move(now)] {
      return backend.RecordAlert(mail, now);
    };
    auto run = worker_.Run(std::move(call));
    co_return co_await std::move(run);
  }
  net::awaitable<utils::Result<>> RecordDigestOrders(std::vector<DigestOrder> orders) override {
    auto call = [&backend = backend_, orders = std::move(orders)] {
      return backend.RecordDigestOrders(orders);
    };
    auto run = worker_.Run(std::move(call));
    co_return co_await std::move(run);
  }
  net::awaitable<utils::Result<std::vector<DigestOrder>>> DigestOrdersSince(TimePoint since) override {
    auto call = [&backend = backend_, since = std::move(since)] { return backend.DigestOrdersSince(since); };
    auto run = worker_.Run(std::move(call));
    co_return co_await std::move(run);
  }
  net::awaitable<utils::Result<std::optional<int64_t>>> LastDigestDay() override {
    auto call = [&backend = backend_] { return backend.LastDigestDay(); };
    auto run = worker_.Run(std::move(call));
    co_return co_await std::move(run);
  }
  // The digest's mails, its day and the `drop_before` limit are handed over together, so one
  // Result covers the whole step.
  net::awaitable<utils::Result<>> RecordDigest(std::vector<NewMail> mails, int64_t day, TimePoint now,
                                               TimePoint drop_before) override {
    auto call = [&backend = backend_, mails = std::move(mails), day = std::move(day), now = std::move(now),
                 drop_before = std::move(drop_before)] {
      return backend.RecordDigest(mails, day, now, drop_before);
    };
    auto run = worker_.Run(std::move(call));
    co_return co_await std::move(run);
  }

 private:
  // Null when the backend is borrowed. It is held only for its lifetime; calls go through
  // `backend_`, which is valid in both cases.
  std::unique_ptr<BlockingJournal> owned_;
  // Destroying an owning WorkerJournal destroys the object behind this reference, so no queued or
  // running call may remain by then.
  BlockingJournal& backend_;
  utils::FileWorker& worker_;
};

}  // namespace

// The returned journal owns the backend but only borrows the worker, which must outlive it.
// `backend` must not be null, as it is dereferenced unchecked.
std::unique_ptr<Journal> OnWorker(std::unique_ptr<BlockingJournal> backend, utils::FileWorker& worker) {
  // Taken before the move, after which `backend` is null and could no longer be dereferenced.
  BlockingJournal& kept = *backend;
  return std::make_unique<WorkerJournal>(std::move(backend), kept, worker);
}

// For a backend that the caller keeps: it must outlive the returned journal and every call made
// through it.
std::unique_ptr<Journal> OnWorker(BlockingJournal& backend, utils::FileWorker& worker) {
  // The null owner means that destroying this journal leaves the backend untouched.
  return std::make_unique<WorkerJournal>(nullptr, backend, worker);
}

}  // namespace journal
