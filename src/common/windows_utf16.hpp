// UTF-8 <-> UTF-16 for the wide-character calls of Windows. Bytes that are not valid UTF-8, and
// lone surrogates, become U+FFFD rather than an error: these texts are names and messages.
#pragma once

#ifdef _WIN32

#include <string>
#include <string_view>

namespace tamrinet::common {

std::wstring utf8ToUtf16(std::string_view text);
std::string utf16ToUtf8(std::wstring_view text);

}  // namespace tamrinet::common

#endif
