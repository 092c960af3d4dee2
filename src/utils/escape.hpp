// Escaping of outside values for the console: a value printed in a line must never
// end the line, start another or send terminal escapes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace utils {

// Length of the UTF-8 sequence at the start of `s` (1 to 4) with its code point in
// `cp`, or 0 when it is not valid UTF-8 (overlong, surrogate, beyond U+10FFFF, cut).
size_t Utf8Length(std::string_view s, uint32_t& cp);

// Appends `text` with its control characters escaped: \a \b \t \n \v \f \r, \xNN for
// other C0 characters, DEL and bytes that are not UTF-8, \u00NN for C1 characters.
// The printable ASCII characters in `backslashed` get a backslash in front.
void AppendEscaped(std::string& out, std::string_view text, std::string_view backslashed = {});

// `text` escaped as above, for a value inside a console line.
std::string EscapeControls(std::string_view text);

}  // namespace utils
