#include "common/json_key.hpp"

#include <gtest/gtest.h>

#include "common/utf8.hpp"

namespace tamrinet::common {
namespace {

TEST(jsonKeyTest, foldsAsUnicodeSimpleCaseFolding) {
  struct {
    const char* key;
    const char* name;
    bool folds;
  } cases[] = {
      {"ttlSeconds", "ttlSeconds", true},
      {"TTLSECONDS", "ttlSeconds", true},
      {"ttl\xC5\xBF" "econds", "ttlSeconds", true},  // U+017F long s
      {"\xE2\x84\xAA" "ey", "key", true},             // U+212A Kelvin sign
      {"ttlSecond", "ttlSeconds", false},
      {"ttlSecondss", "ttlSeconds", false},
      {"t\xC3\xBF" "pe", "type", false},              // U+00FF is no letter of the name
      {"ty\xFFpe", "type", false},                     // invalid UTF-8
      {"", "type", false},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonKeyFoldsTo(c.key, c.name), c.folds) << c.key;
}

TEST(jsonKeyTest, invalidUtf8BecomesReplacementCharacters) {
  EXPECT_EQ(replaceInvalidUtf8("plain"), "plain");
  EXPECT_EQ(replaceInvalidUtf8("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(replaceInvalidUtf8("a\xFF" "b\xC3"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(replaceInvalidUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

}  // namespace
}  // namespace tamrinet::common
