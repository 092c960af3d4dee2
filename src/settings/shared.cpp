// The shared part of the configuration as a document, and its sealing.
#include "settings/shared.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/json.hpp>
#include <memory>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "utils/text.hpp"

namespace settings {
namespace {

namespace json = boost::json;

// The keys are the names ForEachField passes, the same ones ReadBlock looks up, so writing and
// reading a block stay in step.
template <class B>
json::object BlockObject(const B& block) {
  json::object object;
  config::ForEachField(block, [&](std::string_view key, const auto& value) { object[key] = value; });
  return object;
}

// Sets `field` from `value` when it has the field's kind.
void ReadValue(const json::value& value, std::string& field) {
  if (const json::string* text = value.if_string()) field.assign(text->data(), text->size());
}
void ReadValue(const json::value& value, int64_t& field) {
  // The JSON parser yields int64 for whole numbers that fit and uint64 for larger ones.
  // 9223372036854775808 is one above INT64_MAX and leaves the field as it was, and so does 5.0,
  // which is a double.
  if (const int64_t* number = value.if_int64()) {
    field = *number;
  } else if (const uint64_t* big = value.if_uint64(); big && *big <= INT64_MAX) {
    field = static_cast<int64_t>(*big);
  }
}
void ReadValue(const json::value& value, bool& field) {
  if (const bool* flag = value.if_bool()) field = *flag;
}

// A key missing from the object, or holding a value of another kind, leaves its field unchanged;
// keys the block does not know are ignored.
template <class B>
void ReadBlock(const json::object& object, B& block) {
  config::ForEachField(block, [&](std::string_view key, auto& field) {
    if (const json::value* value = object.if_contains(key)) ReadValue(*value, field);
  });
}

// Lets unique_ptr free the context on every way out, including the throws and early returns below.
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// The revision as the additional data: 8 bytes, most significant first.
std::array<unsigned char, 8> RevisionBytes(int64_t revision) {
  std::array<unsigned char, 8> bytes{};
  // Unsigned, so that the shifts bring in zero bits. Revision 258 becomes six zero bytes, then 1,
  // then 2.
  auto value = static_cast<uint64_t>(revision);
  for (int i = 7; i >= 0; --i, value >>= 8) bytes[static_cast<size_t>(i)] = static_cast<unsigned char>(value);
  return bytes;
}

const unsigned char* Bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

// One member for each shared block under its block name, plus the channels as an array in their
// order in the record. ApplyShared reads this same layout.
std::string SharedDocument(const config::Config& record) {
  json::object document;
  ForEachSharedBlock(record,
                     [&](const auto& block) { document[config::BlockName(block)] = BlockObject(block); });
  json::array channels;
  for (const config::Channel& channel : record.channels) channels.emplace_back(BlockObject(channel));
  document[config::Schema<config::Channel>::kName] = std::move(channels);
  return json::serialize(document);
}

// False means the text did not parse or is not an object, and the record is then untouched.
// Otherwise the document is laid over the record: blocks and fields it lacks keep their present
// values.
bool ApplyShared(std::string_view document, config::Config& record) {
  boost::system::error_code ec;
  // The values are config.yaml's bytes, which need not be UTF-8, and go out unchecked.
  json::parse_options options;
  options.allow_invalid_utf8 = true;
  json::value parsed = json::parse(document, ec, {}, options);
  if (ec || !parsed.is_object()) return false;
  const json::object& root = parsed.get_object();
  ForEachSharedBlock(record, [&](auto& block) {
    const json::value* value = root.if_contains(config::BlockName(block));
    if (value && value->is_object()) ReadBlock(value->get_object(), block);
  });
  const json::value* channels = root.if_contains(config::Schema<config::Channel>::kName);
  // Channels are replaced as a whole, not merged: each entry starts from a default Channel, so a
  // missing field does not take the old channel's value. An empty array clears the list; an absent
  // or non-array member keeps it.
  if (channels && channels->is_array()) {
    std::vector<config::Channel> list;
    for (const json::value& entry : channels->get_array()) {
      if (!entry.is_object()) continue;
      config::Channel channel;
      ReadBlock(entry.get_object(), channel);
      list.push_back(std::move(channel));
    }
    record.channels = std::move(list);
  }
  return true;
}

bool SharedDiffers(const config::Config& a, const config::Config& b) {
  return SharedParts(a) != SharedParts(b);
}

unsigned ChangedBlocks(const config::Config& a, const config::Config& b) {
  const auto from = SharedParts(a);
  const auto to = SharedParts(b);
  return [&]<size_t... I>(std::index_sequence<I...>) {
    return ((std::get<I>(from) != std::get<I>(to) ? 1u << I : 0u) | ...);
  }
  (std::make_index_sequence<std::tuple_size_v<decltype(from)>>{});
}

// A set bit in `kept` leaves that part of the record alone and every other part is copied from
// `from`: 5 keeps parts 0 and 2. The bits are numbered as in ChangedBlocks, so its result can be
// passed here. The assignments reach the record only through references held in `to`.
void TakeBlocks(config::Config& record, const config::Config& from, unsigned kept) {
  auto to = SharedParts(record);
  const auto source = SharedParts(from);
  [&]<size_t... I>(std::index_sequence<I...>) {
    ((kept & (1u << I) ? void() : void(std::get<I>(to) = std::get<I>(source))), ...);
  }
  (std::make_index_sequence<std::tuple_size_v<decltype(to)>>{});
}

std::optional<Key> ParseKey(std::string_view hex) {
  // Checked first, so that the loop can read two digits for each key byte without running past the
  // text.
  if (hex.size() != 2 * kKeyBytes) return std::nullopt;
  Key key{};
  for (size_t i = 0; i < kKeyBytes; ++i) {
    const int high = utils::HexDigitValue(hex[2 * i]);
    const int low = utils::HexDigitValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // The first digit is the high half: "1f" gives 1 * 16 + 15 = 31.
    key[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return key;
}

std::string NewKeyText() {
  Key key{};
  // The key starts as all zeros, so a failed draw must throw rather than hand out a predictable
  // key.
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
    throw std::runtime_error("no random bytes for a settings key");
  return utils::HexString(key);
}

// Draws a fresh nonce for each call, because GCM loses both its secrecy and its tag's protection
// when a nonce is used twice under one key.
Sealed Seal(const Key& key, int64_t revision, std::string_view document) {
  std::array<unsigned char, kNonceBytes> nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1)
    throw std::runtime_error("no random bytes for a nonce");
  return SealWithNonce(key, revision, document,
                       std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()));
}

// The caller answers for never repeating a nonce under the same key. The revision is authenticated
// but not stored in the result, so Open must be given the same one.
Sealed SealWithNonce(const Key& key, int64_t revision, std::string_view document, std::string_view nonce) {
  // The cipher is left at GCM's default nonce length and reads that many bytes from a bare
  // pointer, so any other size must stop here.
  if (nonce.size() != kNonceBytes) throw std::invalid_argument("a nonce is 12 bytes");
  Cipher ctx(EVP_CIPHER_CTX_new());
  const auto aad = RevisionBytes(revision);
  // GCM output is as long as its input, so the body is the ciphertext followed by the tag: a
  // 100-byte document takes 100 + kTagBytes.
  Sealed sealed{std::string(nonce), std::string(document.size() + kTagBytes, '\0')};
  auto* out = reinterpret_cast<unsigned char*>(sealed.body.data());
  int length = 0;
  int total = 0;
  // The order matters: key and nonce, then the revision (a null output marks additional data),
  // then the text, and the tag last, since it exists only after the final step. The first failure
  // skips the rest.
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), Bytes(nonce)) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), out, &length, Bytes(document), static_cast<int>(document.size())) == 1 &&
      (total = length, EVP_EncryptFinal_ex(ctx.get(), out + total, &length) == 1) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          out + document.size()) == 1;
  if (!ok) throw std::runtime_error("sealing the settings failed");
  return sealed;
}

// Gives nullopt for a wrong key, another revision or changed bytes alike, without telling them
// apart.
std::optional<std::string> Open(const Key& key, int64_t revision, const Sealed& sealed) {
  // The body must hold at least a tag, or the subtraction below would wrap around to a huge size.
  if (sealed.nonce.size() != kNonceBytes || sealed.body.size() < kTagBytes) return std::nullopt;
  const size_t size = sealed.body.size() - kTagBytes;
  Cipher ctx(EVP_CIPHER_CTX_new());
  const auto aad = RevisionBytes(revision);
  std::string document(size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(document.data());
  std::array<unsigned char, kTagBytes> tag{};
  std::copy_n(Bytes(sealed.body) + size, kTagBytes, tag.begin());
  int length = 0;
  // The tag is set before the final step, which compares it. Until that step returns 1 the
  // decrypted bytes are unverified, so the document is returned only when the whole chain
  // succeeded.
  const bool ok =
      ctx &&
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), Bytes(sealed.nonce)) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), out, &length, Bytes(sealed.body), static_cast<int>(size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out + length, &length) == 1;
  if (!ok) return std::nullopt;
  return document;
}

}  // namespace settings
