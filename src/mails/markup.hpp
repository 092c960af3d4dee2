// The pieces both designed layouts (the order mails and the digest) are built of: inline
// styles only, one column of labels and one of values.
#pragma once

#include <string>
#include <string_view>

#include "utils/text.hpp"

namespace mails::markup {

inline constexpr std::string_view kFont =
    "font-family:-apple-system,'PingFang SC','Microsoft YaHei','Helvetica Neue',Arial,sans-serif;";
inline constexpr std::string_view kLabelCell =
    "<td width=\"76\" valign=\"top\" style=\"padding:2px 8px 2px 16px;color:#909399;font-size:13px;"
    "white-space:nowrap\">";
inline constexpr std::string_view kValueCell =
    "<td valign=\"top\" style=\"padding:2px 16px 2px 0;font-size:14px;color:#303133;word-break:break-all\">";

using utils::AppendHtml;

// One label/value row; `value_html` is markup already (escape shop values first).
inline void AppendRow(std::string& out, std::string_view label, const std::string& value_html) {
  out += "<tr>";
  out += kLabelCell;
  out += label;
  out += "</td>";
  out += kValueCell;
  out += value_html;
  out += "</td></tr>\n";
}

inline std::string Escaped(std::string_view text) {
  std::string out;
  AppendHtml(out, text);
  return out;
}

}  // namespace mails::markup
