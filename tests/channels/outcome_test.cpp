// Each vendor's answers: delivered, a rate limit with its time, busy, and refusals that
// are final, with the vendor's code and text.
#include "channels/outcome.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using channels::ChannelType;
using channels::Verdict;
using Clock = std::chrono::system_clock;

// 2024-12-18 05:33:20.123 UTC: 20 s and a bit into a minute.
const Clock::time_point kNow = Clock::time_point(1734500000123ms);

// One row of a vendor's table, filled by position. The response is read as HTTP status,
// Retry-After value and body, so {429, "7", ""} is a 429 that asks for seven seconds and has no
// body.
struct Case {
  std::string label;
  channels::HttpsResponse response;
  Verdict verdict;
  // The vendor's own code in decimal where the body gives one, otherwise "HTTP" and the status.
  // Delivered rows expect both this and the text to be empty.
  std::string code;
  std::string text;
  // Left out of a row, this stays empty, and Check still compares it. A kRetry row therefore also
  // asserts that no time was made up for it.
  std::optional<Clock::time_point> retry_at = std::nullopt;
};

// Runs each row through Classify with the fixed kNow rather than the real clock, so expected times
// can be compared exactly, down to the millisecond. The checks are EXPECT, not ASSERT: a failing
// row doesn't hide the ones after it, and the label in the message tells which row it was.
void Check(ChannelType type, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const auto outcome = channels::Classify(type, c.response, kNow);
    EXPECT_EQ(c.verdict, outcome.verdict) << c.label;
    EXPECT_EQ(c.code, outcome.code) << c.label;
    EXPECT_EQ(c.text, outcome.text) << c.label;
    EXPECT_EQ(c.retry_at, outcome.retry_at) << c.label;
  }
}

// The refusals arrive with HTTP 200, so the verdict has to come from errcode in the body, and the
// status counts only when the body is no usable JSON. The limit ends at the next whole minute, not
// sixty seconds on: kNow is 1734500000.123, 20 s into its minute, which gives 1734500040 exactly.
// In the last row the raw string keeps \n as a JSON escape, so it turns into a real newline only
// on parsing, and the text must show a space instead.
TEST(Classify, WeCom) {
  Check(ChannelType::kWeCom,
        {
            {"success", {200, "", R"({"errcode":0,"errmsg":"ok"})"}, Verdict::kDelivered, "", ""},
            {"rate limit: the next minute",
             {200, "", R"({"errcode":45009,"errmsg":"api freq out of limit"})"},
             Verdict::kRetryAt,
             "45009",
             "wecom: 45009 api freq out of limit",
             Clock::time_point(1734500040s)},
            {"busy",
             {200, "", R"({"errcode":-1,"errmsg":"system busy"})"},
             Verdict::kRetry,
             "-1",
             "wecom: -1 system busy"},
            {"invalid URL is final",
             {200, "", R"({"errcode":93000,"errmsg":"invalid webhook url, hint: [1734500000_1]"})"},
             Verdict::kPermanent,
             "93000",
             "wecom: 93000 invalid webhook url, hint: [1734500000_1]"},
            {"another refusal is final",
             {200, "", R"({"errcode":40058,"errmsg":"markdown.content exceed max length"})"},
             Verdict::kPermanent,
             "40058",
             "wecom: 40058 markdown.content exceed max length"},
            {"a gateway error",
             {502, "", "<html>Bad Gateway</html>"},
             Verdict::kRetry,
             "HTTP 502",
             "wecom: HTTP 502"},
            {"not JSON at 200",
             {200, "", "<html>"},
             Verdict::kRetry,
             "HTTP 200",
             "wecom: HTTP 200 unexpected reply"},
            {"a relay's 404", {404, "", "not found"}, Verdict::kPermanent, "HTTP 404", "wecom: HTTP 404"},
            {"a control character in the text stays on one line",
             {200, "", R"({"errcode":93000,"errmsg":"bad\nurl"})"},
             Verdict::kPermanent,
             "93000",
             "wecom: 93000 bad url"},
        });
}

TEST(Classify, DingTalk) {
  Check(ChannelType::kDingTalk,
        {
            {"success", {200, "", R"({"errcode":0,"errmsg":"ok"})"}, Verdict::kDelivered, "", ""},
            {"too fast: ten minutes",
             {200, "", R"({"errcode":130101,"errmsg":"send too fast, exceed 20 times per minute"})"},
             Verdict::kRetryAt,
             "130101",
             "dingtalk: 130101 send too fast, exceed 20 times per minute",
             kNow + 10min},
            {"security settings are final",
             {200, "",
              R"({"errcode":310000,"errmsg":"sign not match, more: [https://ding-doc.dingtalk.com/]"})"},
             Verdict::kPermanent,
             "310000",
             "dingtalk: 310000 sign not match, more: [https://ding-doc.dingtalk.com/]"},
            {"busy",
             {200, "", R"({"errcode":-1,"errmsg":"系统繁忙"})"},
             Verdict::kRetry,
             "-1",
             "dingtalk: -1 系统繁忙"},
            {"server error", {503, "", ""}, Verdict::kRetry, "HTTP 503", "dingtalk: HTTP 503"},
        });
}

// Success has two shapes, a zero in "code" or in "StatusCode", and both must count as delivered,
// or an accepted message would be sent again. A readable body wins over the status: the HTTP 400
// row reports 9499, not "HTTP 400". The frequency limit in the body names no time, so it is a
// plain retry, while an HTTP 429 takes its time from the header.
TEST(Classify, Feishu) {
  Check(
      ChannelType::kFeishu,
      {
          {"success", {200, "", R"({"code":0,"data":{},"msg":"success"})"}, Verdict::kDelivered, "", ""},
          {"success, older form",
           {200, "", R"({"Extra":null,"StatusCode":0,"StatusMessage":"success"})"},
           Verdict::kDelivered,
           "",
           ""},
          {"bad signature is final",
           {200, "",
            R"({"code":19021,"data":{},"msg":"sign match fail or timestamp is not within one hour from current time"})"},
           Verdict::kPermanent,
           "19021",
           "feishu: 19021 sign match fail or timestamp is not within one hour from current time"},
          {"a refusal with HTTP 400",
           {400, "", R"({"code":9499,"msg":"Bad Request"})"},
           Verdict::kPermanent,
           "9499",
           "feishu: 9499 Bad Request"},
          {"too often",
           {200, "", R"({"code":11232,"msg":"frequency limited"})"},
           Verdict::kRetry,
           "11232",
           "feishu: 11232 frequency limited"},
          {"rate limited by HTTP",
           {429, "7", ""},
           Verdict::kRetryAt,
           "HTTP 429",
           "feishu: HTTP 429",
           kNow + 7s},
          {"server error", {500, "", "oops"}, Verdict::kRetry, "HTTP 500", "feishu: HTTP 500"},
      });
}

// The wait comes from parameters.retry_after in the body, or from the header when the body has
// none; with neither, a 429 is a plain retry. Waits are cut to a day. 999999999 s, about 31 years,
// still fits a 64-bit count of nanoseconds, but 10000000000 s would need 10^19 against a limit
// near 9.2 * 10^18, so the cut has to come before the conversion. Without a description the text
// ends at the code.
TEST(Classify, Telegram) {
  Check(
      ChannelType::kTelegram,
      {
          {"success", {200, "", R"({"ok":true,"result":{"message_id":1}})"}, Verdict::kDelivered, "", ""},
          {"429 with retry_after",
           {429, "",
            R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 35","parameters":{"retry_after":35}})"},
           Verdict::kRetryAt,
           "429",
           "telegram: 429 Too Many Requests: retry after 35",
           kNow + 35s},
          {"429 with the header only",
           {429, "3", R"({"ok":false,"error_code":429,"description":"Too Many Requests"})"},
           Verdict::kRetryAt,
           "429",
           "telegram: 429 Too Many Requests",
           kNow + 3s},
          {"429 without a time", {429, "", ""}, Verdict::kRetry, "HTTP 429", "telegram: HTTP 429"},
          {"5xx",
           {502, "", R"({"ok":false,"error_code":502,"description":"Bad Gateway"})"},
           Verdict::kRetry,
           "502",
           "telegram: 502 Bad Gateway"},
          {"400",
           {400, "", R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})"},
           Verdict::kPermanent,
           "400",
           "telegram: 400 Bad Request: chat not found"},
          {"401",
           {401, "", R"({"ok":false,"error_code":401,"description":"Unauthorized"})"},
           Verdict::kPermanent,
           "401",
           "telegram: 401 Unauthorized"},
          {"403",
           {403, "",
            R"({"ok":false,"error_code":403,"description":"Forbidden: bot was blocked by the user"})"},
           Verdict::kPermanent,
           "403",
           "telegram: 403 Forbidden: bot was blocked by the user"},
          {"a day at most",
           {429, "", R"({"ok":false,"error_code":429,"parameters":{"retry_after":999999999}})"},
           Verdict::kRetryAt,
           "429",
           "telegram: 429",
           kNow + 24h},
          {"a wait beyond any clock is a day too",
           {429, "", R"({"ok":false,"error_code":429,"parameters":{"retry_after":10000000000}})"},
           Verdict::kRetryAt,
           "429",
           "telegram: 429",
           kNow + 24h},
      });
}

// With no body to read, the status alone decides. Only 410 is final here; a 400 is retried, unlike
// WeCom's 404 from a relay. Retry-After is honoured on 503 as well as 429, as seconds or as a
// date: 06:00:00 is 1734501600, 1600 s after 05:33:20. A date already past gives kNow, so the
// retry is due at once, and an unreadable value leaves a retry without a time.
TEST(Classify, Webhook) {
  Check(ChannelType::kWebhook,
        {
            {"200", {200, "", ""}, Verdict::kDelivered, "", ""},
            {"any 2xx", {204, "", ""}, Verdict::kDelivered, "", ""},
            {"a redirect is not followed",
             {301, "", ""},
             Verdict::kRetry,
             "HTTP 301",
             "webhook: HTTP 301 redirect not followed"},
            {"410 is final", {410, "", ""}, Verdict::kPermanent, "HTTP 410", "webhook: HTTP 410 Gone"},
            {"429 with seconds",
             {429, "120", ""},
             Verdict::kRetryAt,
             "HTTP 429",
             "webhook: HTTP 429",
             kNow + 120s},
            {"503 with a date",
             {503, "Wed, 18 Dec 2024 06:00:00 GMT", ""},
             Verdict::kRetryAt,
             "HTTP 503",
             "webhook: HTTP 503",
             Clock::time_point(1734501600s)},
            {"503 with a date past",
             {503, "Wed, 18 Dec 2024 05:00:00 GMT", ""},
             Verdict::kRetryAt,
             "HTTP 503",
             "webhook: HTTP 503",
             kNow},
            {"503 with nonsense", {503, "soon", ""}, Verdict::kRetry, "HTTP 503", "webhook: HTTP 503"},
            {"500", {500, "", ""}, Verdict::kRetry, "HTTP 500", "webhook: HTTP 500"},
            {"another 4xx is tried again", {400, "", ""}, Verdict::kRetry, "HTTP 400", "webhook: HTTP 400"},
        });
}

TEST(ClassifyFailure, NoAnswerIsTriedAgainWithTheErrorsText) {
  // No channel type is passed, so the error's text must already carry its "telegram:" prefix; it
  // is expected back unchanged.
  const auto outcome = channels::ClassifyFailure({"telegram: api.telegram.org: timed out", nullptr});
  EXPECT_EQ(Verdict::kRetry, outcome.verdict);
  EXPECT_EQ("telegram: api.telegram.org: timed out", outcome.text);
  EXPECT_FALSE(outcome.retry_at);
}

TEST(ParseRetryAfter, SecondsAndHttpDates) {
  // Hides the outer Case inside this test. An empty expected means the value must be rejected,
  // which is not the same as kNow, a valid time that has already come.
  struct Case {
    std::string value;
    std::optional<Clock::time_point> expected;
  };
  // Spaces around a number are allowed, a minus sign is not. Dates need the one form that ends in
  // GMT, and the day must exist: 29 February 2028 passes, 30 February 2024 does not. A date the
  // clock can hold is returned as it stands, even years ahead, while a past one becomes kNow.
  const Case cases[] = {
      {"0", kNow},
      {" 30 ", kNow + 30s},
      {"9999999999", kNow + 24h},
      {"Wed, 18 Dec 2024 06:00:00 GMT", Clock::time_point(1734501600s)},
      {"Sun, 06 Nov 1994 08:49:37 GMT", kNow},
      {"Tue, 29 Feb 2028 00:00:00 GMT", Clock::time_point(1835395200s)},
      // Beyond what the clock holds: a day at most, and now.
      {"Fri, 31 Dec 9999 23:59:59 GMT", kNow + 24h},
      {"Mon, 01 Jan 0001 00:00:00 GMT", kNow},
      {"Fri, 30 Feb 2024 00:00:00 GMT", std::nullopt},
      {"Wed, 18 Dec 2024 06:00:00 UTC", std::nullopt},
      {"Wednesday, 18-Dec-24 06:00:00 GMT", std::nullopt},
      {"-5", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, channels::ParseRetryAfter(c.value, kNow)) << c.value;
}

// The clock counts nanoseconds, some 292 years either side of 1970: a date beyond that
// is long past, or more than a day away, and overflows nothing on its way.
TEST(ParseRetryAfter, ADateBeyondTheClocksRangeIsPastOrADayAway) {
  // These rows catch a conversion to nanoseconds made before the range check. Wrapped in 64 bits,
  // the year 994 would land in the 2160s and look like the future, and the year 9999 would land in
  // the 1810s and look long past. The year 2300 lies just beyond the upper end, which is in 2262.
  const std::pair<std::string, Clock::time_point> cases[] = {
      {"Sun, 06 Nov 0994 08:49:37 GMT", kNow},
      {"Mon, 01 Jan 0001 00:00:00 GMT", kNow},
      {"Fri, 31 Dec 9999 23:59:59 GMT", kNow + 24h},
      {"Sat, 01 Jan 2300 00:00:00 GMT", kNow + 24h},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(expected, channels::ParseRetryAfter(value, kNow)) << value;
    // The same value goes through the whole path as a webhook's 503, where the time must lie
    // between kNow and a day later, both ends included.
    const auto outcome = channels::Classify(channels::ChannelType::kWebhook, {503, value, ""}, kNow);
    // ASSERT, because the next lines dereference the optional; a failure here ends the test and
    // skips the remaining rows.
    ASSERT_TRUE(outcome.retry_at) << value;
    EXPECT_LE(kNow, *outcome.retry_at) << value;
    EXPECT_GE(kNow + 24h, *outcome.retry_at) << value;
  }
}

}  // namespace
