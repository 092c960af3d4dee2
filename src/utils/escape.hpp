// Escaping of outside values for the console: a value printed in a line must never
// end the line, start another or send terminal escapes.
#pragma once

#include <string>
#include <string_view>

namespace utils {

// Appends `text` with its control characters escaped: \a \b \t \n \v \f \r, \xNN for
// other C0 characters, DEL and bytes that are not UTF-8, \u00NN for C1 characters.
// The printable ASCII characters in `backslashed` get a backslash in front.
void AppendEscaped(std::string& out, std::string_view text, std::string_view backslashed = {});

// `text` escaped as above, for a value inside a console line.
std::string EscapeControls(std::string_view text);

}  // namespace utils
