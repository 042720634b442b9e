// Text from outside shown inside the system's messages ("invalid -guest-network: %q", "unknown
// packet backend %q", usage defaults) as one double-quoted literal, so that operators and scripts
// see one format everywhere and no byte of it can end the line or reach a terminal raw.
//
// Rules: \a \b \f \n \r \t \v \\ \" as such; a byte that does not start valid UTF-8 as \xNN;
// other non-printable runes as \xNN (below U+0020 and U+007F), \uXXXX or \UXXXXXXXX; printable
// runes (Unicode categories L, M, N, P, S and U+0020) unchanged. Hex digits are lower case.
#pragma once

#include <string>
#include <string_view>

namespace tamrinet::common {

std::string quoteText(std::string_view text);

// The text as it is, except that control characters are replaced by the escapes quoteText uses:
// C0 controls, DEL, C1 controls (U+009B alone opens a terminal escape sequence), the Unicode line
// and paragraph separators, and each byte that does not start valid UTF-8. Quotes, backslashes and
// other runes stay, so text without controls comes out byte for byte. For text from outside that
// goes into a line of its own: it can neither end the line nor steer a terminal.
std::string escapeControls(std::string_view text);

// True for the runes kept unescaped by quoteText.
bool isPrintable(char32_t rune);

}  // namespace tamrinet::common
