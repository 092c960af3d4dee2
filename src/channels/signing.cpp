// HMAC-SHA256 through OpenSSL 3's EVP MAC interface, and the three signature forms.
#include "channels/signing.hpp"

#include <openssl/evp.h>

#include <stdexcept>

#include "utils/mime.hpp"
#include "utils/text.hpp"

namespace channels {

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  size_t length = 0;
  // Never a null pointer, even for empty input (Feishu signs nothing).
  static const char kNothing = 0;
  const void* key_bytes = key.empty() ? &kNothing : key.data();
  const auto* data_bytes = reinterpret_cast<const unsigned char*>(data.empty() ? &kNothing : data.data());
  // The one-shot call returns null on failure and otherwise sets `length`, 32 for SHA-256, which
  // fits the buffer sized for the largest digest.
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key_bytes, key.size(), data_bytes, data.size(),
                 digest, sizeof digest, &length)) {
    throw std::runtime_error("HMAC-SHA256 is not available");
  }
  // Built with its length because the digest is binary and may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string WebhookId(int64_t channel_id, std::chrono::system_clock::time_point recorded_at,
                      std::string_view text) {
  const int64_t micros =
      std::chrono::duration_cast<std::chrono::microseconds>(recorded_at.time_since_epoch()).count();
  // The two numbers are digits only, so the dots keep the fields apart.
  const std::string data =
      std::to_string(channel_id) + "." + std::to_string(micros) + "." + std::string(text);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr)) {
    throw std::runtime_error("SHA-256 is not available");
  }
  return "msg_" + utils::HexString(std::span<const unsigned char>(digest, 16));
}

std::string DingTalkSign(std::string_view secret, int64_t timestamp_ms) {
  const std::string data = std::to_string(timestamp_ms) + "\n" + std::string(secret);
  // Base64 comes first, then the escaping: 32 bytes give 44 characters ending in '=', and '+' or
  // '/' may occur too, all of which have a meaning in a URL.
  return utils::PercentEncode(utils::Base64Encode(HmacSha256(secret, data)), "");
}

std::string FeishuSign(std::string_view secret, int64_t timestamp_s) {
  const std::string key = std::to_string(timestamp_s) + "\n" + std::string(secret);
  return utils::Base64Encode(HmacSha256(key, ""));
}

std::optional<std::string> WebhookKey(std::string_view secret) {
  constexpr std::string_view kPrefix = "whsec_";
  if (!secret.starts_with(kPrefix)) return std::nullopt;
  auto key = utils::Base64Decode(secret.substr(kPrefix.size()));
  // "whsec_" with nothing after it is refused here at the latest, since anyone could compute a
  // signature under an empty key.
  if (!key || key->empty()) return std::nullopt;
  return key;
}

std::string WebhookSignature(std::string_view key, std::string_view id, int64_t timestamp_s,
                             std::string_view body) {
  std::string content;
  // 24 covers the two dots and the longest int64_t, 20 characters with its sign.
  content.reserve(id.size() + body.size() + 24);
  // The body goes in byte for byte, so it must be sent exactly as signed.
  content.append(id).append(".").append(std::to_string(timestamp_s)).append(".").append(body);
  return "v1," + utils::Base64Encode(HmacSha256(key, content));
}

}  // namespace channels
