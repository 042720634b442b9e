#include "common/utf8.hpp"

namespace tamrinet::common {

utf8Rune decodeFirstRune(std::string_view text) {
  utf8Rune bad;
  if (text.empty()) return bad;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t value;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, value = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, value = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, value = b0 & 0x07, min = 0x10000;
  } else {
    return bad;
  }
  if (text.size() < need + 1) return bad;
  for (std::size_t i = 1; i <= need; ++i) {
    unsigned char b = byte(i);
    if ((b & 0xC0) != 0x80) return bad;
    value = (value << 6) | (b & 0x3F);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return bad;
  return {value, need + 1, true};
}

utf8Rune decodeLastRune(std::string_view text) {
  utf8Rune bad;
  if (text.empty()) return bad;
  // A rune is at most 4 bytes; find the start byte and check it decodes to exactly the tail.
  std::size_t limit = text.size() < 4 ? text.size() : 4;
  for (std::size_t len = 1; len <= limit; ++len) {
    unsigned char b = static_cast<unsigned char>(text[text.size() - len]);
    if ((b & 0xC0) == 0x80) continue;
    utf8Rune r = decodeFirstRune(text.substr(text.size() - len));
    if (r.valid && r.length == len) return r;
    return bad;
  }
  return bad;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string replaceInvalidUtf8(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii &= static_cast<unsigned char>(c) < 0x80;
  if (ascii) return std::string(text);
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    utf8Rune r = decodeFirstRune(text);
    if (r.valid) {
      out.append(text.substr(0, r.length));
    } else {
      appendUtf8(out, 0xFFFD);
    }
    text.remove_prefix(r.length);
  }
  return out;
}

}  // namespace tamrinet::common
