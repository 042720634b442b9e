// Trimming and constant-time comparison: the two helpers every token passes through.
#include <gtest/gtest.h>

#include <string>

#include "common/secure_equal.hpp"
#include "common/white_space.hpp"

namespace tamrinet::common {
namespace {

TEST(TrimWhiteSpace, RemovesEveryWhiteSpaceCharacterFromBothEnds) {
  struct testCase {
    std::string in;
    std::string want;
  };
  const testCase cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\n  secret-token\r\n", "secret-token"},
      {"\u0085\u00a0tok\u1680\u2000", "tok"},
      {"\u200a\u2028\u2029x\u202f\u205f\u3000", "x"},
      {"a b\tc", "a b\tc"},  // inner white space stays
      // Not White_Space: zero-width space, Mongolian vowel separator, ASCII file separator.
      {"\u200bx\u200b", "\u200bx\u200b"},
      {"\u180ex", "\u180ex"},
      {"\x1cx", "\x1cx"},
      // Invalid UTF-8 stops the trimming and is kept.
      {" \xff ", "\xff"},
      {" \xe3\x80 ", "\xe3\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimWhiteSpace(c.in), c.want) << c.in;
}

TEST(SecureEqual, ComparesWholeStrings) {
  struct testCase {
    std::string a;
    std::string b;
    bool want;
  };
  const testCase cases[] = {
      {"", "", true},
      {"token", "token", true},
      {"token", "tokeN", false},
      {"Token", "token", false},
      {"token", "token ", false},
      {"", "x", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
      {std::string("a\0", 2), "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(secureEqual(c.a, c.b), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(secureEqual(c.b, c.a), c.want);
  }
}

}  // namespace
}  // namespace tamrinet::common
