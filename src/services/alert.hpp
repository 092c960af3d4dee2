// The daily alert to the site owner about notification mails that failed for good: one
// mail listing them, recorded in the journal as an owner mail, so that the outbox sends
// and retries it like every other and the console's log shows it. When SMTP itself is
// what fails, the alert could not get through either: /healthz and the console's alarm
// line are the alarm then.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "journal/journal.hpp"

namespace services {

inline constexpr std::string_view kAlertSubject = "通知发送失败提醒";
// At most one alert in this long, also across restarts (the journal remembers the last).
inline constexpr std::chrono::hours kAlertEvery{24};
// Failed mails listed in one alert; the oldest come first.
inline constexpr size_t kAlertListLimit = 100;

// Whether `entry` is an alert itself (they list no orders).
bool IsAlert(const journal::MailEntry& entry);

// Whether an alert is due at `now` about `failed` (the failed mails that still count):
// owner mails are on with an address, some failed mail is not an alert itself, the last
// alert is kAlertEvery old (or from the future: the clock was set back) and is no longer
// waiting to be sent.
bool AlertDue(const std::vector<journal::MailEntry>& failed, const config::Notify& notify,
              const std::optional<journal::AlertRecord>& last, journal::TimePoint now);

// The alert's HTML body listing `failed` (`more`: the list was cut at kAlertListLimit);
// every value from the journal is escaped.
std::string AlertBody(const std::vector<journal::MailEntry>& failed, bool more);

// Reads the journal, and records an alert to the owner when one is due at `now`. True
// when one was recorded; the journal's Error when it failed.
[[nodiscard]] net::awaitable<utils::Result<bool>> CheckAlert(journal::Journal& journal, config::Notify notify,
                                                             journal::TimePoint now);

}  // namespace services
