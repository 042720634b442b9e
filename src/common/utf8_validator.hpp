// Strict UTF-8 checking of text that arrives in pieces (a WebSocket text message split into
// fragments, split again by the reads): the same rules as decodeFirstRune (no surrogates, no
// overlong forms, at most U+10FFFF), with a rune allowed to straddle two pieces. A piece is
// rejected as soon as its bytes can no longer begin valid UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tamrinet::common {

class utf8Validator {
 public:
  // False once the bytes so far cannot be the start of valid UTF-8; stays false until reset().
  bool feed(std::span<const std::uint8_t> bytes);
  // The bytes so far are valid UTF-8 and end on a rune boundary.
  bool complete() const { return valid_ && pending_ == 0; }
  void reset() { *this = utf8Validator(); }

 private:
  std::uint8_t pending_ = 0;  // continuation bytes the current rune still needs
  // Range of the next continuation byte; narrower than 80..BF only right after some lead bytes.
  std::uint8_t low_ = 0x80;
  std::uint8_t high_ = 0xBF;
  bool valid_ = true;
};

// Whole text at once.
bool isValidUtf8(std::span<const std::uint8_t> bytes);

}  // namespace tamrinet::common
