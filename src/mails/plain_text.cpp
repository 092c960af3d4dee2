// The plain-text part of a designed body, read off its own markup: the renderer writes
// only tables, spans and <br>, so a walk over tags is exact for it (it is no general
// HTML converter).
#include <string>

#include "mails/mails.hpp"
#include "utils/text.hpp"

namespace mails {
namespace {

struct Reference {
  std::string_view name;
  std::string_view text;
};
constexpr Reference kReferences[] = {{"&amp;", "&"},  {"&lt;", "<"},  {"&gt;", ">"},
                                     {"&#34;", "\""}, {"&#39;", "'"}, {"&quot;", "\""}};

std::string_view TagName(std::string_view tag) {
  size_t end = 0;
  while (end < tag.size() && tag[end] != ' ' && tag[end] != '>' && tag[end] != '/') ++end;
  return tag.substr(0, end);
}

void EndLine(std::string& out) {
  while (!out.empty() && out.back() == ' ') out.pop_back();
  // At most one blank line in a row, none at the start.
  if (out.empty() || out.ends_with("\n\n")) return;
  out += '\n';
}

}  // namespace

std::string PlainText(std::string_view html) {
  std::string out;
  bool cell_open = false;  // text was written in the current row
  bool in_head = false;
  for (size_t i = 0; i < html.size();) {
    if (html[i] == '<') {
      const size_t close = html.find('>', i);
      if (close == std::string_view::npos) break;
      const std::string_view tag = html.substr(i + 1, close - i - 1);
      i = close + 1;
      const bool closing = tag.starts_with('/');
      const std::string_view name = TagName(closing ? tag.substr(1) : tag);
      if (name == "head") in_head = !closing;
      if (name == "br") EndLine(out);
      if (name == "tr" && closing) {
        EndLine(out);
        cell_open = false;
      }
      if ((name == "td" || name == "th") && !closing && cell_open && !out.ends_with("  ")) out += "  ";
      if (name == "table" && closing) {
        EndLine(out);
        if (!out.empty() && !out.ends_with("\n\n")) out += '\n';
      }
      continue;
    }
    if (html[i] == '\n') {
      ++i;
      continue;
    }
    if (in_head) {
      ++i;
      continue;
    }
    if (html[i] == '&') {
      bool matched = false;
      for (const auto& reference : kReferences) {
        if (html.substr(i).starts_with(reference.name)) {
          out += reference.text;
          i += reference.name.size();
          matched = true;
          break;
        }
      }
      if (matched) {
        cell_open = true;
        continue;
      }
    }
    out += html[i++];
    cell_open = true;
  }
  while (out.ends_with("\n\n")) out.pop_back();
  return out;
}

}  // namespace mails
