// The signatures against values computed elsewhere, and the webhook's against the
// convention's reference algorithm written out here on OpenSSL's one-shot HMAC.
#include "channels/signing.hpp"

#include <gtest/gtest.h>

#include "reference.hpp"
#include "utils/text.hpp"

namespace {

// The MAC is raw bytes and may hold zeros, so its data and size are passed on, not a C string.
std::string Hex(const std::string& bytes) {
  return utils::HexString({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
}

TEST(HmacSha256, MatchesTheRfc4231Vectors) {
  // Test cases 2 and 6 of RFC 4231, and an empty message (what Feishu signs).
  EXPECT_EQ("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
            Hex(channels::HmacSha256("Jefe", "what do ya want for nothing?")));
  // A key of 131 bytes is longer than SHA-256's 64-byte block, so HMAC hashes it down first.
  EXPECT_EQ("60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
            Hex(channels::HmacSha256(std::string(131, '\xaa'),
                                     "Test Using Larger Than Block-Size Key - Hash Key First")));
  EXPECT_EQ("b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad",
            Hex(channels::HmacSha256("", "")));
}

// A 32-byte MAC is 44 Base64 characters ending in one "=", and the sign must come back with that
// as %3D, "+" as %2B and "/" as %2F. The timestamp is in milliseconds here, but in seconds for
// Feishu.
TEST(DingTalkSign, IsThePercentEncodedBase64OfTheSecretKeyedMac) {
  struct Case {
    std::string secret;
    int64_t timestamp_ms;
    std::string expected;
  };
  const Case cases[] = {
      {"SECabc123", 1700000000000, "N5P09a4%2Bp1AMJIJWnIvQd2Yxw9%2Bfu%2FoEBnPrjCcsLXk%3D"},
      {"SEC0f9e8d7c6b5a4f3e2d1c0b9a8f7e6d5c4b3a2f1e0d9c8b7a6f5e4d3c2b1a0f9e8", 1734500000123,
       "o%2Fy%2BljBWA8P8WzBpUN3CejUytk8TE7S%2BGhagX6D14SU%3D"},
      {"签名密钥", 1, "87I4VP19%2FgA5V2fXBWP3rUZL4bFPBPbOsHxNLrHO2TQ%3D"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, channels::DingTalkSign(c.secret, c.timestamp_ms)) << c.secret;
}

TEST(FeishuSign, IsTheBase64OfTheMacOfNothingKeyedWithTimestampAndSecret) {
  struct Case {
    std::string secret;
    int64_t timestamp_s;
    std::string expected;
  };
  const Case cases[] = {
      {"demo-secret", 1700000000, "mYHw2R2SOm8Rw/sne3lQdmz4sOfntKR+1P/8RKKTwmA="},
      {"yPd0X8JZbR7qKa1x", 1734500000, "WpmlPyL4gbnbg6qBrAOQ+CzUUTwxENHfCAAPssHox0c="},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, channels::FeishuSign(c.secret, c.timestamp_s)) << c.secret;
}

using channels_test::ReferenceSignature;

TEST(WebhookSignature, AgreesWithTheConventionsReferenceAlgorithm) {
  // The convention's own published example.
  auto key = channels::WebhookKey("whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw");
  ASSERT_TRUE(key);
  // The signature covers the body's exact bytes: dropping the space after the colon in this JSON
  // would give another value.
  EXPECT_EQ("v1,g0hM9SsE+OTPJTGt/tmIKtSyZlE3uFJELVlNIOLJ1OE=",
            channels::WebhookSignature(*key, "msg_p5jXN8AQM9LWM0D4loKWxJek", 1614265330,
                                       R"({"test": 2432232314})"));

  struct Case {
    std::string secret;
    std::string id;
    int64_t timestamp;
    std::string body;
  };
  // The last case has timestamp 0 and an empty body, which must be signed like other values and
  // not be treated as absent.
  const Case cases[] = {
      {"whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw", "msg_1", 1734500000, R"({"type":"order.created"})"},
      {"whsec_c2VjcmV0LWtleS1vZi10aGlydHktdHdvLWJ5dGVzLS0=", "msg_42", 1734500001,
       "{\"text\":\"订单 #1042\"}"},
      {"whsec_AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", "msg_00000000000000000001", 0, ""},
  };
  for (const auto& c : cases) {
    // The reference gets the secret's text and the tested function the key decoded from it, so a
    // decoding error shows up here too.
    auto key = channels::WebhookKey(c.secret);
    ASSERT_TRUE(key) << c.secret;
    EXPECT_EQ(ReferenceSignature(c.secret, c.id, c.timestamp, c.body),
              channels::WebhookSignature(*key, c.id, c.timestamp, c.body))
        << c.id;
  }
}

// The id a receiver drops repeats by: the first 16 bytes of SHA-256 over "channel.
// microseconds.text" (reference values from another SHA-256), and another id as soon as
// any of the three differs, by one microsecond or one byte.
TEST(WebhookId, ReferenceValuesAndEveryFieldCounts) {
  using std::chrono::microseconds;
  const std::chrono::system_clock::time_point at(microseconds(1734500000000000));
  const std::string doc = R"({"type":"order.created"})";
  EXPECT_EQ("msg_01ec347832ead7427194380388a5eaad", channels::WebhookId(1, at, doc));
  EXPECT_EQ("msg_6d9774adb56e266fde8fb8deacfd6fce",
            channels::WebhookId(7, std::chrono::system_clock::time_point(), ""));
  EXPECT_EQ("msg_adb73a1eb3fde2ef5544ea0337357e3b", channels::WebhookId(1, at + microseconds(1), doc));
  const std::vector<std::string> others = {
      channels::WebhookId(2, at, doc),
      channels::WebhookId(1, at + std::chrono::milliseconds(1), doc),
      channels::WebhookId(1, at, R"({"type":"order.created" })"),
      channels::WebhookId(11, at - std::chrono::seconds(1), doc),
  };
  for (const std::string& other : others) EXPECT_NE(channels::WebhookId(1, at, doc), other);
}

TEST(WebhookKey, NeedsThePrefixAndValidBase64) {
  EXPECT_EQ("secret", channels::WebhookKey("whsec_c2VjcmV0").value_or("?"));
  // In order: no prefix, a prefix with no key after it, characters outside Base64, a prefix in the
  // wrong case, and an empty text.
  for (const char* bad : {"c2VjcmV0", "whsec_", "whsec_!!!!", "WHSEC_c2VjcmV0", ""}) {
    EXPECT_FALSE(channels::WebhookKey(bad)) << bad;
  }
}

}  // namespace
