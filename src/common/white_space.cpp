#include "common/white_space.hpp"

#include "common/utf8.hpp"

namespace tamrinet::common {

bool isUnicodeWhiteSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trimWhiteSpace(std::string_view text) {
  while (!text.empty()) {
    utf8Rune r = decodeFirstRune(text);
    if (!r.valid || !isUnicodeWhiteSpace(r.value)) break;
    text.remove_prefix(r.length);
  }
  while (!text.empty()) {
    utf8Rune r = decodeLastRune(text);
    if (!r.valid || !isUnicodeWhiteSpace(r.value)) break;
    text.remove_suffix(r.length);
  }
  return text;
}

}  // namespace tamrinet::common
