// How every backend stores a mail's fields as column values: the words of its kind and
// status, and lists of ids joined by commas.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "journal/journal.hpp"

namespace journal::fields {

inline MailKind ParseKind(std::string_view word) {
  return word == "supplier" ? MailKind::kSupplier : MailKind::kOwner;
}

inline MailStatus ParseStatus(std::string_view word) {
  if (word == "sent") return MailStatus::kSent;
  if (word == "failed") return MailStatus::kFailed;
  if (word == "merged") return MailStatus::kMerged;
  return MailStatus::kPending;
}

inline std::string JoinIds(const std::vector<int64_t>& ids) {
  std::string out;
  for (int64_t id : ids) {
    if (!out.empty()) out += ',';
    out += std::to_string(id);
  }
  return out;
}

inline std::vector<int64_t> SplitIds(std::string_view text) {
  std::vector<int64_t> ids;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view part = text.substr(0, comma);
    int64_t id = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), id);
    if (ec == std::errc() && end == part.data() + part.size()) ids.push_back(id);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return ids;
}

// The last error of a message merged into the catch-up summary `id`.
inline std::string MergedInto(int64_t id) { return "merged into #" + std::to_string(id); }
// The summary's id in such a last error; empty for any other text.
inline std::optional<int64_t> MergedIntoId(std::string_view error) {
  constexpr std::string_view kPrefix = "merged into #";
  if (!error.starts_with(kPrefix)) return std::nullopt;
  error.remove_prefix(kPrefix.size());
  int64_t id = 0;
  auto [end, ec] = std::from_chars(error.data(), error.data() + error.size(), id);
  if (ec != std::errc() || end != error.data() + error.size()) return std::nullopt;
  return id;
}

// A failed attempt's wait among the messages a catch-up summary folds: the summary takes
// over the latest, so that the channel stays held across a restart.
struct HeldWait {
  int64_t attempts;
  std::string error;
  int64_t until;
};
inline void KeepLatest(std::optional<HeldWait>& latest, HeldWait wait) {
  if (!latest || wait.until > latest->until) latest = std::move(wait);
}

// The columns a pending entry is handed out to be sent from (after its id, when the
// statement reads that too).
inline constexpr std::string_view kDueColumns =
    "kind, recipient, subject, body, attempts, created_at, queued_at, channel_id, channel";

// The entry `id` from a row holding kDueColumns from column `first` on; `time` turns a
// stored time into a TimePoint.
template <class Row, class ToTime>
DueMail ReadDue(const Row& row, int first, int64_t id, ToTime time) {
  DueMail mail;
  mail.id = id;
  mail.kind = ParseKind(row.Text(first));
  mail.to = row.Text(first + 1);
  mail.subject = row.Text(first + 2);
  mail.body = row.Text(first + 3);
  mail.attempts = row.Int(first + 4);
  mail.created_at = time(row.Int(first + 5));
  mail.queued_at = time(row.Int(first + 6));
  mail.channel_id = row.Int(first + 7);
  mail.channel = row.Text(first + 8);
  return mail;
}

// Which due channel messages a load takes: offered by channel and then by id, at most
// `per_channel` of each channel, those in `skip` left out; the ids taken in ascending order.
class PerChannel {
 public:
  PerChannel(size_t per_channel, std::vector<int64_t> skip)
      : per_channel_(per_channel), skip_(std::move(skip)) {
    std::sort(skip_.begin(), skip_.end());
  }
  void Offer(int64_t channel, int64_t id) {
    if (channel != channel_) {
      channel_ = channel;
      taken_ = 0;
    }
    if (taken_ == per_channel_ || std::binary_search(skip_.begin(), skip_.end(), id)) return;
    ids_.push_back(id);
    ++taken_;
  }
  std::vector<int64_t> Taken() {
    std::sort(ids_.begin(), ids_.end());
    return std::move(ids_);
  }

 private:
  size_t per_channel_;
  std::vector<int64_t> skip_;
  int64_t channel_ = 0;
  size_t taken_ = 0;
  std::vector<int64_t> ids_;
};

}  // namespace journal::fields
