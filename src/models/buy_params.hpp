// An order's buy parameters, a JSON array of objects with "key" or "name" and "value",
// as the "name:value" pairs that the mails and the robots show.
#pragma once

#include <string>
#include <string_view>

namespace models {

// Appends `text` with the HTML-special characters written as character references
// (when `escape`) and each byte that is not UTF-8 replaced by U+FFFD.
void AppendHtmlText(std::string& out, std::string_view text, bool escape = true);

// Appends the pairs of `buy_params` (escaped for HTML when `escape`) and answers "", or
// answers why the text does not decode (then what was appended is to be dropped).
std::string DecodeBuyParams(std::string& out, std::string_view buy_params, bool escape);

// Appends the pairs of `buy_params`, or, when it does not decode, the failure text,
// which is also printed (one console line); escaped for HTML when `escape`.
void AppendBuyParams(std::string& out, std::string_view buy_params, bool escape);

// The pairs of `buy_params` unescaped, or the failure text (printed, as AppendBuyParams).
std::string BuyParamsText(std::string_view buy_params);

}  // namespace models
