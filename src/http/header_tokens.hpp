// Comma-separated header lists (Connection, Upgrade, Sec-WebSocket-Protocol) and the letter-case-
// blind comparison their tokens get.
#pragma once

#include <string_view>
#include <vector>

#include "http/http_headers.hpp"

namespace tamrinet::http {

// Every value of every header of the name, in order, split at each comma; every piece trimmed of
// white space. Empty pieces stay, so callers decide about them.
std::vector<std::string_view> headerTokens(const httpHeaders& headers, std::string_view name);

// Equal when letter case is ignored: ASCII letters, and the two runes that fold onto ASCII
// letters under Unicode simple case folding (U+017F long s, U+212A Kelvin sign). Other runes
// must match byte for byte; browsers only send ASCII tokens here.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace tamrinet::http
