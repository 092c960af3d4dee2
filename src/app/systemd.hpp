// The service manager's notification protocol (sd_notify): readiness, reloads, stopping
// and the watchdog. Without NOTIFY_SOCKET in the environment every call does nothing.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace app {

// Sends `state` ("READY=1", "WATCHDOG=1", ...) to the service manager.
void Notify(std::string_view state);
// "RELOADING=1" with the monotonic time the manager expects alongside it.
void NotifyReloading();

// The watchdog interval when the manager expects this process to feed a watchdog.
std::optional<std::chrono::microseconds> WatchdogInterval();

}  // namespace app
