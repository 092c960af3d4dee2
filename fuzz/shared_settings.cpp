// The shared settings' document as another instance's row brings it: any bytes, taken as
// a sealed row, open only when they were sealed with the key for that revision; any text
// either applies over a record or is refused with the record untouched; what applied
// touches none of the instance's own blocks, is written back as a document that applies
// again to the same settings, and that document sealed opens to itself, for its revision
// only. The same bytes as numbers of stored rows: the next revision's number is free,
// above the newest that opens, and above every row while the range allows.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "config/config.hpp"
#include "fuzz_support.hpp"
#include "settings/shared.hpp"
#include "settings/table.hpp"

namespace {

const settings::Key kKey = *settings::ParseKey(std::string(64, '8'));

// The input as a row: the revision's 8 bytes, the nonce, then the body and its tag.
void OpenAsRow(std::string_view input) {
  constexpr size_t kHead = 8 + settings::kNonceBytes;
  if (input.size() < kHead) return;
  uint64_t number = 0;
  std::memcpy(&number, input.data(), sizeof number);
  const settings::Sealed row{std::string(input.substr(8, settings::kNonceBytes)), std::string(input.substr(kHead))};
  // Forging a tag is beyond a fuzzer: a row that opens was sealed here.
  const std::optional<std::string> opened = settings::Open(kKey, static_cast<int64_t>(number), row);
  FUZZ_CHECK(!opened, input);
}

// The input as numbers: the newest that opens, the held one, then the other rows.
void NumberAfter(std::string_view input) {
  std::vector<int64_t> numbers(input.size() / 8);
  if (numbers.size() < 2) return;
  std::memcpy(numbers.data(), input.data(), numbers.size() * 8);
  const int64_t base = numbers[0];
  const int64_t held = numbers[1];
  std::vector<int64_t> stored(numbers.begin() + 2, numbers.end());
  if (base > 0) stored.push_back(base);
  const std::optional<int64_t> next = settings::NextRevision(stored, base > 0 ? base : 0, held);
  int64_t highest = std::max<int64_t>({0, base, held});
  for (int64_t number : stored) highest = std::max(highest, number);
  if (highest < settings::kTopRevision) {
    FUZZ_CHECK(next == highest + 1, input);
    return;
  }
  if (!next) {
    // Nothing free above the newest that opens: every number up to the top is taken.
    const int64_t floor = std::max<int64_t>(0, base);
    FUZZ_CHECK(settings::kTopRevision - floor <= static_cast<int64_t>(stored.size()), input);
    for (int64_t number = floor; number < settings::kTopRevision;) {
      ++number;
      FUZZ_CHECK(std::find(stored.begin(), stored.end(), number) != stored.end(), input);
    }
    return;
  }
  FUZZ_CHECK(*next > std::max<int64_t>(0, base), input);
  FUZZ_CHECK(std::find(stored.begin(), stored.end(), *next) == stored.end(), input);
  FUZZ_CHECK(settings::Newer(*next, base), input);
}

// A record as an instance runs it: the defaults, its own blocks set.
config::Config Running() {
  config::Config record;
  config::ApplyDefaults(record);
  record.server.port = 8765;
  record.database.servername = "10.0.0.7:3306";
  record.database.password = "own";
  record.journal.backend = "mysql";
  record.journal.settings_key = std::string(64, '8');
  record.journal.settings_revision = 41;
  return record;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SilenceStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::Text(data, size);
  OpenAsRow(input);
  NumberAfter(input);

  const config::Config running = Running();
  config::Config record = running;
  if (!settings::ApplyShared(input, record)) {
    FUZZ_CHECK(record == running, input);
    return 0;
  }
  FUZZ_CHECK(record.server == running.server && record.database == running.database &&
                 record.journal == running.journal,
             input);
  const std::string document = settings::SharedDocument(record);
  config::Config again = running;
  FUZZ_CHECK(settings::ApplyShared(document, again), document);
  FUZZ_CHECK(again == record, document);
  FUZZ_CHECK(settings::SharedDocument(again) == document, document);

  // Blocks taken over but those kept: the kept ones stay, the others come from the record.
  const unsigned kept = size % 32;
  config::Config merged = running;
  settings::TakeBlocks(merged, record, kept);
  const unsigned theirs = settings::ChangedBlocks(running, record);
  FUZZ_CHECK(settings::ChangedBlocks(running, merged) == (theirs & ~kept), document);
  FUZZ_CHECK(settings::ChangedBlocks(record, merged) == (theirs & kept), document);

  const int64_t revision = static_cast<int64_t>(size) * 7919 - 3;
  const std::array<char, settings::kNonceBytes> nonce{'n', 'o', 'n', 'c', 'e', static_cast<char>(size)};
  const settings::Sealed sealed =
      settings::SealWithNonce(kKey, revision, document, std::string_view(nonce.data(), nonce.size()));
  FUZZ_CHECK(settings::Open(kKey, revision, sealed) == document, document);
  FUZZ_CHECK(!settings::Open(kKey, revision + 1, sealed), document);
  settings::Sealed changed = sealed;
  changed.body[size % changed.body.size()] ^= 0x20;
  FUZZ_CHECK(!settings::Open(kKey, revision, changed), document);
  return 0;
}
