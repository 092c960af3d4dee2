// The notification log of the console: reading the query of its routes and the JSON
// form of the journal's entries. Pure functions; the clock and the zone come in.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "handlers/json_reader.hpp"
#include "journal/journal.hpp"

namespace handlers {

inline constexpr int64_t kLogDefaultLimit = 50;
inline constexpr int64_t kLogMaxLimit = 200;

// The offset from UTC, in seconds, of a zone at an instant (daylight saving moves it).
using UtcOffset = std::function<int64_t(journal::TimePoint)>;
// The process's local zone (TZ, else /etc/localtime).
int64_t LocalUtcOffset(journal::TimePoint at);

// "2026-12-17T13:05:09+08:00": `at`, whole seconds, as a clock at `offset_seconds` shows it.
std::string Rfc3339(journal::TimePoint at, int64_t offset_seconds);

// One entry as the log lists it; times in the zone of `offset`, null when absent; a chat
// channel's message named by `channels` (the current list) as LabelOf names it.
boost::json::object ToJson(const journal::MailEntry& entry, const UtcOffset& offset,
                           const std::vector<config::Channel>& channels = {});
// {"items":[...],"pending":P,"failed":F}
boost::json::object ToJson(const journal::LogPage& page, const UtcOffset& offset,
                           const std::vector<config::Channel>& channels = {});

// The first value of `key` in the query of a request target, raw (not percent-decoded);
// empty when the key is absent.
std::optional<std::string_view> QueryValue(std::string_view target, std::string_view key);

struct LogQuery {
  int64_t limit = kLogDefaultLimit;
  std::optional<int64_t> before;
};
// Reads "limit" and "before" of `target`; the text shown after "参数错误:" when one is
// not a whole number in its range (a limit of 1 to 200, a positive id). Other keys are
// ignored.
std::optional<std::string> ParseLogQuery(std::string_view target, LogQuery& out);
// Reads the required positive "id" of `target`.
std::optional<std::string> ParseIdQuery(std::string_view target, int64_t& id);

// The resend request: {"id":ID}.
struct ResendModel {
  int64_t id = 0;
};
utils::Result<void> ReadJson(const boost::json::value& value, const JsonPath& path, ResendModel& out);

}  // namespace handlers
