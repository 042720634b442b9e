// Strict UTF-8 decoding (no surrogates, no overlong forms, at most U+10FFFF), one rune at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tamrinet::common {

struct utf8Rune {
  char32_t value = 0xFFFD;
  std::size_t length = 1;  // bytes consumed; 1 for an invalid byte
  bool valid = false;
};

utf8Rune decodeFirstRune(std::string_view text);
utf8Rune decodeLastRune(std::string_view text);
void appendUtf8(std::string& out, char32_t c);

// The text with U+FFFD in place of each byte that is not part of valid UTF-8.
std::string replaceInvalidUtf8(std::string_view text);

}  // namespace tamrinet::common
