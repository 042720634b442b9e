#pragma once

#include <string_view>

namespace tamrinet::common {

// True for the code points with the Unicode White_Space property.
bool isUnicodeWhiteSpace(char32_t c);

// Removes White_Space characters (UTF-8 encoded) from both ends. Bytes that are not valid UTF-8
// are kept.
std::string_view trimWhiteSpace(std::string_view text);

}  // namespace tamrinet::common
