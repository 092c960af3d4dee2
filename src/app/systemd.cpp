// sd_notify through libsystemd.
#include "app/systemd.hpp"

#include <systemd/sd-daemon.h>
#include <time.h>

#include <string>

namespace app {

// Passes state strings to the service manager through libsystemd; the reload message is built on
// the plain one, and the watchdog's interval is asked of the library.
void Notify(std::string_view state) { ::sd_notify(0, std::string(state).c_str()); }

void NotifyReloading() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // 2 s and 5,000,999 ns give 2005000: the division drops the rest.
  auto usec = static_cast<unsigned long long>(ts.tv_sec) * 1000000ULL + static_cast<unsigned long long>(ts.tv_nsec) / 1000;
  Notify("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
}

std::optional<std::chrono::microseconds> WatchdogInterval() {
  uint64_t usec = 0;
  if (::sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::microseconds(usec);
}

}  // namespace app
