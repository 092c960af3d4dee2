// Each vendor's answers, as its documentation describes them.
#include "channels/outcome.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>

#include "utils/text.hpp"

namespace channels {
namespace {

namespace json = boost::json;
using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

// The cap At puts on a retry time, and the wait ParseRetryAfter returns for values too large to
// work out.
constexpr auto kLongestWait = std::chrono::hours(24);
// A vendor's text in a last error: enough for any documented message and its hint.
constexpr size_t kMaxVendorText = 300;

// The vendor's text on one line, cut at a character's end.
std::string VendorText(std::string_view text) {
  std::string out;
  // The limit is in bytes and is tested before a whole sequence is appended, so the result can run
  // slightly over: 299 bytes followed by a three-byte character give 302.
  for (size_t i = 0; i < text.size() && out.size() < kMaxVendorText;) {
    const size_t length = utils::Utf8SequenceLength(text.substr(i));
    // Each control byte, newline and tab included, becomes one space, so "\r\n" leaves two.
    if (length == 1 && static_cast<unsigned char>(text[i]) < 0x20) {
      out += ' ';
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

// Leaves `retry_at` unset; At adds it for a rate limit. `code` is moved into the outcome first, so
// the text has to be built from `outcome.code`. An empty vendor text leaves just the type and the
// code.
Outcome Make(ChannelType type, Verdict verdict, std::string code, std::string_view text) {
  Outcome outcome{verdict, std::nullopt, std::move(code), {}};
  if (verdict != Verdict::kDelivered) {
    outcome.text = std::string(TypeName(type)) + ": " + outcome.code;
    if (!text.empty()) outcome.text += " " + VendorText(text);
  }
  return outcome;
}

// Turns an outcome into a timed retry and keeps its code and text. The clamp holds both ends: a
// time already past becomes `now`, and one three days ahead becomes `now` plus 24 hours.
Outcome At(Outcome outcome, Clock::time_point at, Clock::time_point now) {
  outcome.verdict = Verdict::kRetryAt;
  outcome.retry_at = std::clamp(at, now, now + kLongestWait);
  return outcome;
}

std::string HttpCode(unsigned status) { return "HTTP " + std::to_string(status); }

// The body as a JSON object; an empty object when it is none.
json::object ParseObject(std::string_view body) {
  // With an error code passed in, malformed input is reported instead of thrown, so an HTML page
  // or an empty body simply looks like an object with no fields.
  boost::system::error_code ec;
  json::value value = json::parse(body, ec);
  if (ec || !value.is_object()) return {};
  return std::move(value.as_object());
}

// Only whole numbers within int64_t count. The string "0", the double 0.0 and a missing field all
// give nullopt, so callers treat them alike.
std::optional<int64_t> IntegerField(const json::object& object, std::string_view name) {
  const json::value* value = object.if_contains(name);
  if (!value) return std::nullopt;
  if (value->is_int64()) return value->as_int64();
  if (value->is_uint64() && value->as_uint64() <= INT64_MAX) return static_cast<int64_t>(value->as_uint64());
  return std::nullopt;
}

std::string StringField(const json::object& object, std::string_view name) {
  const json::value* value = object.if_contains(name);
  return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

// The result is later than `now` even on the boundary: 12:00:59 and 12:00:00 both give 12:01:00.
Clock::time_point NextMinute(Clock::time_point now) {
  return std::chrono::floor<std::chrono::minutes>(now) + 1min;
}

// An answer every vendor gives alike: overload and server errors are tried again.
std::optional<Outcome> ServerTrouble(ChannelType type, const HttpsResponse& response, Clock::time_point now) {
  // nullopt tells the caller to go on and judge the answer by its other rules.
  if (response.status != 429 && response.status < 500) return std::nullopt;
  Outcome outcome = Make(type, Verdict::kRetry, HttpCode(response.status), {});
  if (response.status == 429 || response.status == 503) {
    // A missing or unreadable Retry-After falls through to the usual backoff.
    if (auto at = ParseRetryAfter(response.retry_after, now)) return At(std::move(outcome), *at, now);
  }
  return outcome;
}

// WeCom and DingTalk: {"errcode":0,"errmsg":"ok"}.
Outcome ErrcodeRobot(ChannelType type, const HttpsResponse& response, Clock::time_point now) {
  // The status is judged before the body, so an errcode inside a 429 or 5xx answer is not looked
  // at.
  if (auto trouble = ServerTrouble(type, response, now)) return *trouble;
  const json::object body = ParseObject(response.body);
  const auto errcode = IntegerField(body, "errcode");
  // Without an integer errcode, a 2xx does not show that the message was accepted, so it is
  // retried, while another status such as 404 is permanent.
  if (!errcode) {
    const bool ok = response.status / 100 == 2;
    return Make(type, ok ? Verdict::kRetry : Verdict::kPermanent, HttpCode(response.status),
                ok ? "unexpected reply" : "");
  }
  const std::string errmsg = StringField(body, "errmsg");
  const std::string code = std::to_string(*errcode);
  // Both signs are needed: errcode 0 under a 400 falls through to the permanent verdict.
  if (*errcode == 0 && response.status / 100 == 2) return Make(type, Verdict::kDelivered, "", "");
  if (*errcode == -1) return Make(type, Verdict::kRetry, code, errmsg);  // busy
  // The type is part of the test because both vendors share this function, and the number has this
  // meaning for one of them only. The wait runs to the next clock minute, between just over zero
  // and 60 seconds.
  if (type == ChannelType::kWeCom && *errcode == 45009) {
    return At(Make(type, Verdict::kRetry, code, errmsg), NextMinute(now), now);
  }
  if (type == ChannelType::kDingTalk && *errcode == 130101) {
    return At(Make(type, Verdict::kRetry, code, errmsg), now + 10min, now);
  }
  // 93000 (invalid URL), 310000 (security settings) and the rest: the same request
  // will be refused again.
  return Make(type, Verdict::kPermanent, code, errmsg);
}

// {"code":0,"msg":"success"}, or {"StatusCode":0,"StatusMessage":"success"} from older
// deployments.
Outcome Feishu(const HttpsResponse& response, Clock::time_point now) {
  constexpr ChannelType type = ChannelType::kFeishu;
  if (auto trouble = ServerTrouble(type, response, now)) return *trouble;
  const json::object body = ParseObject(response.body);
  auto code = IntegerField(body, "code");
  std::string message = StringField(body, "msg");
  // The code and the message are replaced together, so that both come from the same pair of
  // fields. When "code" is an integer, "StatusCode" is ignored.
  if (!code) {
    code = IntegerField(body, "StatusCode");
    message = StringField(body, "StatusMessage");
  }
  if (!code) {
    const bool ok = response.status / 100 == 2;
    return Make(type, ok ? Verdict::kRetry : Verdict::kPermanent, HttpCode(response.status),
                ok ? "unexpected reply" : "");
  }
  if (*code == 0 && response.status / 100 == 2) return Make(type, Verdict::kDelivered, "", "");
  // 11232: sending too often; the bot takes more a moment later.
  if (*code == 11232) return Make(type, Verdict::kRetry, std::to_string(*code), message);
  // 19021 (bad signature) and the rest: the same request will be refused again.
  return Make(type, Verdict::kPermanent, std::to_string(*code), message);
}

// {"ok":true,...} or {"ok":false,"error_code":429,"description":"...",
// "parameters":{"retry_after":5}}.
Outcome Telegram(const HttpsResponse& response, Clock::time_point now) {
  constexpr ChannelType type = ChannelType::kTelegram;
  // The body is read before the status is judged, and ServerTrouble is not used, because the
  // description and the wait inside the body are wanted for 429 and 5xx answers too.
  const json::object body = ParseObject(response.body);
  const json::value* ok = body.if_contains("ok");
  if (response.status / 100 == 2 && ok && ok->is_bool() && ok->as_bool()) {
    return Make(type, Verdict::kDelivered, "", "");
  }
  const auto error_code = IntegerField(body, "error_code");
  // An answer without an integer error_code, such as a gateway's page, is named by its status,
  // e.g. "HTTP 502".
  const std::string code = error_code ? std::to_string(*error_code) : HttpCode(response.status);
  const std::string description = StringField(body, "description");
  if (response.status == 429) {
    Outcome outcome = Make(type, Verdict::kRetry, code, description);
    std::optional<int64_t> retry_after;
    if (const json::value* parameters = body.if_contains("parameters");
        parameters && parameters->is_object()) {
      retry_after = IntegerField(parameters->as_object(), "retry_after");
    }
    // The wait in the body goes before the Retry-After header: 5 gives `now` plus five seconds. A
    // negative or missing one leaves the choice to the header, and without either the usual
    // backoff applies.
    if (retry_after && *retry_after >= 0)
      return At(std::move(outcome), now + std::chrono::seconds(*retry_after), now);
    if (auto at = ParseRetryAfter(response.retry_after, now)) return At(std::move(outcome), *at, now);
    return outcome;
  }
  if (response.status >= 500) return Make(type, Verdict::kRetry, code, description);
  // A 2xx gets here only when "ok" was not the boolean true, so delivery is not confirmed.
  if (response.status / 100 == 2) return Make(type, Verdict::kRetry, code, "unexpected reply");
  // 400 (a bad request: the chat or the text), 401 (the token), 403 (the bot was
  // blocked or removed), 404 (no such bot) and the other refusals.
  return Make(type, Verdict::kPermanent, code, description);
}

// The convention: any 2xx is delivered, 410 asks never to send again, everything else
// (a redirect too, which is never followed) is tried again.
Outcome Webhook(const HttpsResponse& response, Clock::time_point now) {
  constexpr ChannelType type = ChannelType::kWebhook;
  // The status alone decides; the receiver's body is not read.
  if (response.status / 100 == 2) return Make(type, Verdict::kDelivered, "", "");
  if (auto trouble = ServerTrouble(type, response, now)) return *trouble;
  if (response.status == 410) return Make(type, Verdict::kPermanent, HttpCode(410), "Gone");
  if (response.status / 100 == 3)
    return Make(type, Verdict::kRetry, HttpCode(response.status), "redirect not followed");
  // Refusals such as 400 or 404 end here and are retried, where the vendors' functions would give
  // up.
  return Make(type, Verdict::kRetry, HttpCode(response.status), {});
}

// The whole text must be a number: "12a" and "" fail. `out` may have been changed even when the
// result is false, so callers must not use it then.
bool ParseNumber(std::string_view text, int& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

Outcome Classify(ChannelType type, const HttpsResponse& response, Clock::time_point now) {
  switch (type) {
    case ChannelType::kWeCom:
    case ChannelType::kDingTalk:
      return ErrcodeRobot(type, response, now);
    case ChannelType::kFeishu:
      return Feishu(response, now);
    case ChannelType::kTelegram:
      return Telegram(response, now);
    case ChannelType::kWebhook:
      return Webhook(response, now);
  }
  // Reached only by a value outside the cases above; the default Outcome is a plain retry.
  return {};
}

Outcome ClassifyFailure(const utils::Error& error) {
  // The text is used as it is, without Make, because SendHttps has already put the type and the
  // host in front.
  return Outcome{Verdict::kRetry, std::nullopt, "", error.text};
}

std::optional<Clock::time_point> ParseRetryAfter(std::string_view value, Clock::time_point now) {
  value = utils::TrimBlanks(value);
  if (value.empty()) return std::nullopt;
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    // Up to nine digits fit an int (999999999 at most), so the parse below cannot overflow. Waits
    // over a day can still be returned from there; At caps them.
    if (value.size() > 9) return now + kLongestWait;
    int seconds = 0;
    if (!ParseNumber(value, seconds)) return std::nullopt;
    return now + std::chrono::seconds(seconds);
  }
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  if (value.size() != 29 || value.substr(3, 2) != ", " || value.substr(25) != " GMT" || value[7] != ' ' ||
      value[11] != ' ' || value[16] != ' ' || value[19] != ':' || value[22] != ':') {
    return std::nullopt;
  }
  constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  // The position gives the month: "Nov" is found at 30, and 30 / 3 + 1 is 11. The remainder test
  // turns down matches that straddle two names, such as "anF" at 1.
  const size_t month_at = kMonths.find(value.substr(8, 3));
  // The weekday's name is not compared with the date. Second 60 is let through for leap seconds
  // and carries over, so 23:59:60 becomes midnight of the next day.
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (month_at == std::string_view::npos || month_at % 3 != 0 || !ParseNumber(value.substr(5, 2), day) ||
      !ParseNumber(value.substr(12, 4), year) || !ParseNumber(value.substr(17, 2), hour) ||
      !ParseNumber(value.substr(20, 2), minute) || !ParseNumber(value.substr(23, 2), second) || hour > 23 ||
      minute > 59 || second > 60) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month_at / 3 + 1)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // Rejects days the month does not have, such as 31 April, or 29 February outside a leap year.
  if (!date.ok()) return std::nullopt;
  // The clock counts nanoseconds, some 292 years either side of 1970: a year beyond
  // would overflow it, and is long past or more than a day away anyway.
  if (year < 1971) return now;
  if (year > 2200) return now + kLongestWait;
  // sys_days is midnight UTC, which matches the GMT the format requires, so no time zone
  // conversion is needed.
  const Clock::time_point at = std::chrono::sys_days(date) + std::chrono::hours(hour) +
                               std::chrono::minutes(minute) + std::chrono::seconds(second);
  // Only the lower end is bounded here; a date more than a day ahead is cut down by At.
  return std::max(at, now);
}

}  // namespace channels
