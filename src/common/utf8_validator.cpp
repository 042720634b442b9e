#include "common/utf8_validator.hpp"

#include <cstring>

namespace tamrinet::common {

bool utf8Validator::feed(std::span<const std::uint8_t> bytes) {
  if (!valid_) return false;
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* const end = p + bytes.size();
  while (p != end) {
    if (pending_ == 0) {
      // ASCII runs are the common case: eight bytes at a time while no high bit is set.
      while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        if ((word & 0x8080808080808080ull) != 0) break;
        p += 8;
      }
      if (p == end) break;
      const std::uint8_t b = *p++;
      if (b < 0x80) continue;
      // Lead bytes and the range of their first continuation byte (RFC 3629 section 4).
      low_ = 0x80;
      high_ = 0xBF;
      if (b >= 0xC2 && b <= 0xDF) {
        pending_ = 1;
      } else if (b >= 0xE0 && b <= 0xEF) {
        pending_ = 2;
        if (b == 0xE0) low_ = 0xA0;   // no overlong three-byte forms
        if (b == 0xED) high_ = 0x9F;  // no surrogates
      } else if (b >= 0xF0 && b <= 0xF4) {
        pending_ = 3;
        if (b == 0xF0) low_ = 0x90;   // no overlong four-byte forms
        if (b == 0xF4) high_ = 0x8F;  // nothing above U+10FFFF
      } else {
        valid_ = false;
        return false;
      }
      continue;
    }
    const std::uint8_t b = *p++;
    if (b < low_ || b > high_) {
      valid_ = false;
      return false;
    }
    low_ = 0x80;
    high_ = 0xBF;
    --pending_;
  }
  return true;
}

bool isValidUtf8(std::span<const std::uint8_t> bytes) {
  utf8Validator v;
  return v.feed(bytes) && v.complete();
}

}  // namespace tamrinet::common
