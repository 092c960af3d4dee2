// What a vendor's answer means for the message: delivered, to be tried again at a time
// the vendor set or after the usual backoff, or failed for good with the vendor's code
// and text.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "channels/channels.hpp"

namespace channels {

enum class Verdict {
  kDelivered,
  kRetryAt,    // a rate limit: not before `retry_at`
  kRetry,      // busy or unreachable: after the usual backoff
  kPermanent,  // the same request can never succeed
};

struct Outcome {
  Verdict verdict = Verdict::kRetry;
  std::optional<std::chrono::system_clock::time_point> retry_at;  // with kRetryAt
  // The vendor's code ("45009", "19021"), or the HTTP status where the vendor has none;
  // "" for a success and for a failure before any answer.
  std::string code{};
  // For the message's last error: the type, the code and the vendor's text, e.g.
  // "wecom: 93000 invalid webhook url"; "" for a success.
  std::string text{};
  bool operator==(const Outcome&) const = default;
};

// The outcome of an answer from `type`'s vendor received at `now`. A rate limit's wait
// is capped at a day, so that no answer parks a message for longer.
Outcome Classify(ChannelType type, const HttpsResponse& response, std::chrono::system_clock::time_point now);

// A request that got no answer (no connection, TLS refused, timed out): tried again
// after the usual backoff. `error` comes from SendHttps and names no secret.
Outcome ClassifyFailure(const utils::Error& error);

// A Retry-After value: delay seconds or an HTTP date (IMF-fixdate). nullopt when it is
// neither; a date in the past gives `now`, and a wait beyond the clock's range a day.
std::optional<std::chrono::system_clock::time_point> ParseRetryAfter(
    std::string_view value, std::chrono::system_clock::time_point now);

}  // namespace channels
