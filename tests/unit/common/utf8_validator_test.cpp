// The piecewise UTF-8 check against the one-rune decoder: whatever the split of the bytes into
// pieces, the answer is the one the decoder gives for the whole text.
#include "common/utf8_validator.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>

#include "common/utf8.hpp"

namespace tamrinet::common {
namespace {

// Independent answer: decode rune after rune.
bool decoderAccepts(std::string_view text) {
  while (!text.empty()) {
    utf8Rune r = decodeFirstRune(text);
    if (!r.valid) return false;
    text.remove_prefix(r.length);
  }
  return true;
}

std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Fed in two pieces split at `at`.
bool acceptsSplit(std::string_view text, std::size_t at) {
  utf8Validator v;
  bool ok = v.feed(bytesOf(text.substr(0, at)));
  ok = v.feed(bytesOf(text.substr(at))) && ok;
  return ok && v.complete();
}

TEST(Utf8Validator, AgreesWithTheDecoderAtEverySplitPoint) {
  struct testCase {
    std::string text;
    bool valid;
  };
  const testCase cases[] = {
      {"", true},
      {"plain ascii text that is longer than one word", true},
      {"\xc2\x80", true},                  // U+0080, smallest two-byte rune
      {"\xdf\xbf", true},                  // U+07FF
      {"\xe0\xa0\x80", true},              // U+0800, smallest three-byte rune
      {"\xed\x9f\xbf", true},              // U+D7FF, just below the surrogates
      {"\xee\x80\x80", true},              // U+E000, just above them
      {"\xef\xbf\xbf", true},              // U+FFFF
      {"\xf0\x90\x80\x80", true},          // U+10000
      {"\xf4\x8f\xbf\xbf", true},          // U+10FFFF, the last rune
      {"Hello-\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5-\xf0\x9f\x98\x80!", true},
      {"\x80", false},                     // a lone continuation byte
      {"\xc0\x80", false},                 // overlong NUL
      {"\xc1\xbf", false},                 // overlong two-byte form
      {"\xe0\x9f\xbf", false},             // overlong three-byte form
      {"\xed\xa0\x80", false},             // U+D800, a surrogate
      {"\xed\xbf\xbf", false},             // U+DFFF
      {"\xf0\x8f\xbf\xbf", false},         // overlong four-byte form
      {"\xf4\x90\x80\x80", false},         // U+110000
      {"\xf5\x80\x80\x80", false},         // lead byte beyond F4
      {"\xff", false},
      {"\xc2", false},                     // a rune cut short at the end
      {"\xe2\x82", false},
      {"\xf0\x9f\x98", false},
      {"\xe2\x82\x41", false},             // ASCII where a continuation belongs
      {"abcdefgh\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5\xf4\x90\x80\x80ijk", false},
      {"abcdefghijklmnop\xed\xa0\x80", false},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(decoderAccepts(c.text), c.valid) << "table disagrees with the decoder: " << c.text;
    EXPECT_EQ(isValidUtf8(bytesOf(c.text)), c.valid) << c.text;
    for (std::size_t at = 0; at <= c.text.size(); ++at) {
      EXPECT_EQ(acceptsSplit(c.text, at), c.valid) << c.text << " split at " << at;
    }
  }
}

TEST(Utf8Validator, RandomTextFedBytewiseAgreesWithTheDecoder) {
  // Bytes drawn mostly from the interesting lead and continuation ranges, so that valid and
  // invalid runes both come up often.
  std::mt19937 random(6455);
  const std::uint8_t alphabet[] = {0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc2,
                                   0xdf, 0xe0, 0xe1, 0xed, 0xef, 0xf0, 0xf3, 0xf4, 0xf5};
  for (int round = 0; round < 20000; ++round) {
    std::string text(random() % 12, '\0');
    for (char& c : text) c = static_cast<char>(alphabet[random() % sizeof alphabet]);
    utf8Validator v;
    bool ok = true;
    for (char c : text) ok = v.feed(bytesOf(std::string_view(&c, 1))) && ok;
    ASSERT_EQ(ok && v.complete(), decoderAccepts(text)) << round;
  }
}

TEST(Utf8Validator, StaysInvalidUntilReset) {
  utf8Validator v;
  EXPECT_FALSE(v.feed(bytesOf("\xff")));
  EXPECT_FALSE(v.feed(bytesOf("ok")));
  EXPECT_FALSE(v.complete());
  v.reset();
  EXPECT_TRUE(v.feed(bytesOf("ok")));
  EXPECT_TRUE(v.complete());
}

}  // namespace
}  // namespace tamrinet::common
