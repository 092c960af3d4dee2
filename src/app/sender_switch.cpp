// Starting and stopping the sending parts as the lease comes and goes.
#include "app/sender_switch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/lifecycle.hpp"
#include "utils/tasks.hpp"

namespace app {

SenderSwitch::SenderSwitch(net::io_context::executor_type executor, services::OrderLoop& loop,
                           services::Outbox& outbox)
    : executor_(executor), loop_(loop), outbox_(outbox), wake_(executor), ended_(executor) {}

void SenderSwitch::Follow(bool sender) {
  want_ = sender;
  if (!running_ && sender && !ending_) {
    running_ = true;
    Spawn();
  }
  wake_.cancel();
}

// Started again after a failure, also while ending: Ended waits for its end.
void SenderSwitch::Spawn() {
  net::co_spawn(executor_, Run(), utils::Watched("sender switch", [this] { Spawn(); }));
}

void SenderSwitch::End() {
  ending_ = true;
  wake_.cancel();
}

net::awaitable<void> SenderSwitch::Run() {
  for (;;) {
    const bool send = want_ && !ending_;
    if (send && !on_) {
      on_ = true;
      outbox_.Start();
      loop_.OrderServiceStart();
      continue;
    }
    if (!send && on_) {
      // The loop ends after the pass under way, whose writes the fence refuses; the
      // drain starts nothing more and its attempts under way end within the bound.
      bool stopped = false;
      net::steady_timer loop_stopped(executor_, net::steady_timer::time_point::max());
      loop_.StopOrderService([&] {
        stopped = true;
        loop_stopped.cancel();
      });
      auto drain = outbox_.Stop(ending_ ? kStopBound - kHandOverTime : kStopBound);  // named: g++ 12
      co_await std::move(drain);
      if (!stopped) co_await loop_stopped.async_wait(net::as_tuple(net::use_awaitable));
      on_ = false;
      continue;
    }
    if (ending_) break;
    wake_.expires_at(net::steady_timer::time_point::max());
    co_await wake_.async_wait(net::as_tuple(net::use_awaitable));
  }
  running_ = false;
  ended_.cancel();
}

net::awaitable<void> SenderSwitch::Ended() {
  if (!running_) co_return;
  ended_.expires_at(net::steady_timer::time_point::max());
  co_await ended_.async_wait(net::as_tuple(net::use_awaitable));
}

}  // namespace app
