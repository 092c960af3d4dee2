// A vendor's answer (status, Retry-After and body from outside) judged for each channel
// type: a verdict always comes back, a rate limit's time is never before the answer nor
// more than a day after it, a success carries no code or text, and a failure's text
// names the type and stays on one line.
//
// Input: byte 0 picks the type, bytes 1 and 2 the status; then the Retry-After value up
// to the first line end, and the body.
#include <chrono>

#include "channels/channels.hpp"
#include "channels/outcome.hpp"
#include "fuzz_support.hpp"

namespace {

using Clock = std::chrono::system_clock;

// 2027-01-05 00:00:00 UTC.
const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(1'798'934'400));

constexpr channels::ChannelType kTypes[] = {channels::ChannelType::kWeCom, channels::ChannelType::kDingTalk,
                                            channels::ChannelType::kFeishu, channels::ChannelType::kTelegram,
                                            channels::ChannelType::kWebhook};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SilenceStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const channels::ChannelType type = kTypes[data[0] % 5];
  channels::HttpsResponse response;
  response.status = 100 + (static_cast<unsigned>(data[1]) << 8 | data[2]) % 500;
  std::string_view rest = fuzz::Text(data + 3, size - 3);
  const size_t line_end = rest.find('\n');
  response.retry_after = std::string(rest.substr(0, line_end));
  response.body = line_end == std::string_view::npos ? std::string() : std::string(rest.substr(line_end + 1));

  const channels::Outcome outcome = channels::Classify(type, response, kNow);
  const std::string detail = std::to_string(response.status) + " " + response.retry_after + "\n" + response.body;
  FUZZ_CHECK((outcome.verdict == channels::Verdict::kRetryAt) == outcome.retry_at.has_value(), detail);
  if (outcome.retry_at) {
    FUZZ_CHECK(*outcome.retry_at >= kNow, detail);
    FUZZ_CHECK(*outcome.retry_at <= kNow + std::chrono::hours(24), detail);
  }
  if (outcome.verdict == channels::Verdict::kDelivered) {
    FUZZ_CHECK(outcome.code.empty() && outcome.text.empty(), detail);
    FUZZ_CHECK(response.status / 100 == 2, detail);
  } else {
    FUZZ_CHECK(outcome.text.starts_with(std::string(channels::TypeName(type)) + ": "), outcome.text);
    FUZZ_CHECK(outcome.text.find_first_of("\r\n") == std::string::npos, outcome.text);
    FUZZ_CHECK(outcome.text.size() <= 400, outcome.text);
  }

  if (const auto at = channels::ParseRetryAfter(response.retry_after, kNow)) FUZZ_CHECK(*at >= kNow, detail);
  return 0;
}
