// The pieces both designed layouts (the order mails and the digest) are built of: inline
// styles only, one column of labels and one of values.
#pragma once

#include <string>
#include <string_view>

#include "mails/mails.hpp"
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

// The document up to its first row: the mark of a designed body, a centred card at most
// 600 px wide, and the title row (`title` is escaped here).
inline void AppendDocumentStart(std::string& out, std::string_view title) {
  out += kDesignedMark;
  out +=
      "\n<html><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"></head>\n"
      "<body style=\"margin:0;padding:0;background:#f2f3f5\">\n"
      "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" "
      "style=\"background:#f2f3f5\"><tr><td align=\"center\" style=\"padding:12px 6px\">\n"
      "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" "
      "style=\"max-width:600px;background:#ffffff;border:1px solid #e4e7ed;border-radius:6px;";
  out += kFont;
  out +=
      "line-height:1.5;color:#303133;text-align:left\">\n"
      "<tr><td colspan=\"2\" style=\"padding:14px 16px;font-size:17px;font-weight:bold;color:#303133\">";
  AppendHtml(out, title);
  out += "</td></tr>\n";
}

// The total row ("合计 N 笔" and `amount`, which may be empty) and the document's end.
inline void AppendTotalAndEnd(std::string& out, size_t count, std::string_view amount) {
  out +=
      "<tr><td style=\"padding:12px 8px 12px 16px;font-size:15px;font-weight:bold;background:#f5f7fa;"
      "border-top:1px solid #e4e7ed;white-space:nowrap\">合计 ";
  out += std::to_string(count);
  out +=
      " 笔</td><td align=\"right\" style=\"padding:12px 16px 12px 0;font-size:15px;font-weight:bold;"
      "color:#e6a23c;background:#f5f7fa;border-top:1px solid #e4e7ed\">";
  out += amount;
  out += "</td></tr>\n</table>\n</td></tr></table>\n</body></html>\n";
}

}  // namespace mails::markup
