// How every backend stores a mail's fields as column values: the words of its kind and
// status, and lists of ids joined by commas.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "journal/journal.hpp"

namespace journal::fields {

inline MailKind ParseKind(std::string_view word) {
  return word == "supplier" ? MailKind::kSupplier : MailKind::kOwner;
}

inline MailStatus ParseStatus(std::string_view word) {
  if (word == "sent") return MailStatus::kSent;
  if (word == "failed") return MailStatus::kFailed;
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

}  // namespace journal::fields
