// The webhook convention's reference signature, written apart from the service's: strip
// "whsec_", base64-decode the rest, HMAC-SHA256 of "id.timestamp.body" with OpenSSL's
// one-shot HMAC, "v1," and the base64 of the digest.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <string>

namespace channels_test {

inline std::string ReferenceSignature(const std::string& secret, const std::string& id, int64_t timestamp,
                                      const std::string& body) {
  const std::string encoded = secret.substr(6);
  std::string key(encoded.size(), '\0');
  int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(key.data()),
                               reinterpret_cast<const unsigned char*>(encoded.data()),
                               static_cast<int>(encoded.size()));
  for (size_t i = encoded.size(); i > 0 && encoded[i - 1] == '='; --i) --length;
  key.resize(static_cast<size_t>(length));
  const std::string content = id + "." + std::to_string(timestamp) + "." + body;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(content.data()), content.size(), digest, &digest_length);
  std::string base64(4 * ((digest_length + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest,
                                      static_cast<int>(digest_length));
  base64.resize(static_cast<size_t>(written));
  return "v1," + base64;
}

}  // namespace channels_test
