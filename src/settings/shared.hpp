// The settings every instance on one shared journal holds alike: which part of the
// configuration they are (email, notify, admin, mail and the channels; never the
// instance's own server, database or journal blocks), that part as a JSON document and
// back, and the sealing of the document with AES-256-GCM, since it carries the SMTP
// password, the console's password hash and the channels' secrets.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "config/config.hpp"

namespace settings {

template <class B, class Fn>
void ForBlock(B& block, Fn& fn) {
  if constexpr (config::Block<B>) fn(block);
}

// The shared blocks of `record` (const or not), the channels last as a whole list.
template <class Record>
requires std::same_as<std::remove_const_t<Record>, config::Config>
auto SharedParts(Record& record) {
  return std::tie(record.email, record.notify, record.admin, record.mail, record.channels);
}

// Calls fn(block) for each shared block of `record` but the channels.
template <class Record, class Fn>
void ForEachSharedBlock(Record& record, Fn&& fn) {
  std::apply([&](auto&... blocks) { (ForBlock(blocks, fn), ...); }, SharedParts(record));
}

// The shared part of `record` as a JSON document: an object per shared block with every
// key of its schema, and "channels" as an array of such objects.
std::string SharedDocument(const config::Config& record);

// Applies `document` over the shared part of `record`: a key left out keeps its value,
// an unknown key or one of another kind is ignored, and a "channels" array replaces the
// list. False (and `record` untouched) when `document` is not a JSON object.
bool ApplyShared(std::string_view document, config::Config& record);

// Whether `a` and `b` differ in a shared setting.
bool SharedDiffers(const config::Config& a, const config::Config& b);

// The shared blocks in which `a` and `b` differ: bit i for the i-th of SharedParts.
unsigned ChangedBlocks(const config::Config& a, const config::Config& b);
// Sets the shared blocks of `record` to those of `from`, but the ones in `kept` (a mask
// as ChangedBlocks gives).
void TakeBlocks(config::Config& record, const config::Config& from, unsigned kept);

// --- Sealing ----------------------------------------------------------------------

inline constexpr size_t kKeyBytes = 32;
inline constexpr size_t kNonceBytes = 12;
inline constexpr size_t kTagBytes = 16;
using Key = std::array<unsigned char, kKeyBytes>;

// The key of a settingsKey value: exactly 64 hex digits; nullopt otherwise.
std::optional<Key> ParseKey(std::string_view hex);
// A new random key as a settingsKey value.
std::string NewKeyText();

// One stored revision's sealed form: the nonce and the ciphertext followed by its tag.
struct Sealed {
  std::string nonce;
  std::string body;
};

// Seals `document` for revision `revision` under a fresh random nonce; the revision is
// the additional data, so a body moved to another revision does not open.
Sealed Seal(const Key& key, int64_t revision, std::string_view document);
// Seals with the given nonce (tests; a nonce is never used twice with one key).
Sealed SealWithNonce(const Key& key, int64_t revision, std::string_view document, std::string_view nonce);
// The document of a sealed revision; nullopt when it does not open with `key` (another
// key, a changed byte, another revision).
std::optional<std::string> Open(const Key& key, int64_t revision, const Sealed& sealed);

}  // namespace settings
