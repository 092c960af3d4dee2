// The signatures of the signing vendors and of the signed webhook, from their secrets
// and the time passed in.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace channels {

// The raw 32 bytes of HMAC-SHA256(key, data).
std::string HmacSha256(std::string_view key, std::string_view data);

// DingTalk's `sign` parameter, percent-encoded for the query: the base64 of
// HMAC-SHA256(key = secret, data = timestamp_ms + "\n" + secret).
std::string DingTalkSign(std::string_view secret, int64_t timestamp_ms);

// Feishu's `sign` field: the base64 of HMAC-SHA256(key = timestamp_s + "\n" + secret,
// data = nothing). The key is built the other way round from DingTalk's.
std::string FeishuSign(std::string_view secret, int64_t timestamp_s);

// The key a "whsec_" secret stands for: the base64 after the prefix, decoded; nullopt
// when the prefix is missing, the base64 is not valid or the key is empty.
std::optional<std::string> WebhookKey(std::string_view secret);

// The webhook-signature header: "v1," and the base64 of HMAC-SHA256(key, id + "." +
// timestamp_s + "." + body).
std::string WebhookSignature(std::string_view key, std::string_view id, int64_t timestamp_s,
                             std::string_view body);

// A message's webhook-id: "msg_" and 32 hex digits of SHA-256 over the channel's id, the
// time the journal recorded the message (to the microsecond) and its text. Made of what
// the journal keeps of the message, it is the same at every attempt and resend, on every
// instance, and after a move to the other backend; and it is never another message's,
// as an entry's number is once another journal (a new or restored one) counts from the
// same low numbers again: another message has another time or another document.
std::string WebhookId(int64_t channel_id, std::chrono::system_clock::time_point recorded_at,
                      std::string_view text);

}  // namespace channels
