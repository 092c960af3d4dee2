// With the journal shared by several instances, only the lease's holder sends: this
// starts the polling loop and the outbox when the instance becomes the sender and stops
// them when it is deposed, one change at a time, so that a quick loss and regain never
// leaves two drains or two loops running.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>

#include "services/outbox.hpp"
#include "services/services.hpp"
#include "utils/net.hpp"

namespace app {

class SenderSwitch {
 public:
  // Nothing runs until the first Follow(true).
  SenderSwitch(net::io_context::executor_type executor, services::OrderLoop& loop, services::Outbox& outbox);
  SenderSwitch(const SenderSwitch&) = delete;
  SenderSwitch& operator=(const SenderSwitch&) = delete;

  // On the executor: whether this instance sends now. A stop takes effect at once (no
  // pass or attempt starts after it); a start waits for the end of an earlier stop.
  void Follow(bool sender);
  // On the executor: stops what runs and follows no more (the service stops).
  void End();
  // Resumes once the sending parts have stopped after End: the attempts under way have
  // ended, or the stop bound less kHandOverTime has passed and the mails not finished
  // have been handed back. Only then may the lease be given back, since the journal
  // refuses the writes of a sender without it.
  [[nodiscard]] net::awaitable<void> Ended();

 private:
  net::awaitable<void> Run();
  void Spawn();

  net::io_context::executor_type executor_;
  services::OrderLoop& loop_;
  services::Outbox& outbox_;
  net::steady_timer wake_;
  bool want_ = false;
  bool on_ = false;
  bool ending_ = false;
  bool running_ = false;
  net::steady_timer ended_;  // cancelled when Run has ended
};

// What the stop bound keeps for the hand-over after the drain's stop: the lease given
// back (at most 2 s) before the way out cuts the database's calls short.
inline constexpr std::chrono::seconds kHandOverTime{3};

}  // namespace app
