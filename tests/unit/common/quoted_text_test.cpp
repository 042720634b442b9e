#include "common/quoted_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tamrinet::common {
namespace {

TEST(GoQuote, EscapesAsGoStrconvQuote) {
  struct testCase {
    std::string in;
    std::string want;
  };
  const testCase cases[] = {
      {"", R"("")"},
      {"10.77.0.0/24", R"("10.77.0.0/24")"},
      {"it's a \"tap\" \\ here", R"("it's a \"tap\" \\ here")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      // Bytes that do not start valid UTF-8, one escape per byte: stray continuation, truncated
      // sequence, encoded surrogate, overlong form.
      {"a\xff" "b", R"("a\xffb")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      // Printable runes stay as UTF-8: letters, marks, symbols, an encoded U+FFFD.
      {"caf\u00e9 e\u0301 \u20ac \U0001F600 \uFFFD", "\"caf\u00e9 e\u0301 \u20ac \U0001F600 \uFFFD\""},
      // Spaces other than U+0020, format characters, line separators, private use, unassigned.
      {"\u00a0", R"("\u00a0")"},
      {"\u0085", R"("\u0085")"},
      {"\u00ad", R"("\u00ad")"},
      {"\u200b\u2028\ufeff", R"("\u200b\u2028\ufeff")"},
      {"\ue000", R"("\ue000")"},
      {"\u0378", R"("\u0378")"},
      {"\U000E0001", R"("\U000e0001")"},
      {"\U0010FFFF", R"("\U0010ffff")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoteText(c.in), c.want) << "input bytes: " << c.in.size();
  }
}

TEST(EscapeControls, EscapesWhatCouldEndALineOrSteerATerminalAndNothingElse) {
  struct testCase {
    std::string in;
    std::string want;
  };
  const testCase cases[] = {
      {"", ""},
      // Quotes, backslashes, escapes already written and printable runes stay byte for byte.
      {R"(invalid -guest-network: "10.0.0.0\x00/8")", R"(invalid -guest-network: "10.0.0.0\x00/8")"},
      {"caf\u00e9 \u20ac \U0001F600 \u00a0 \uFFFD", "caf\u00e9 \u20ac \U0001F600 \u00a0 \uFFFD"},
      // C0 controls in quoteText's forms, DEL.
      {"x\n2026/01/01 00:00:00 FORGED LINE", R"(x\n2026/01/01 00:00:00 FORGED LINE)"},
      {"\a\b\f\n\r\t\v", R"(\a\b\f\n\r\t\v)"},
      {std::string("\x00\x1b[31mred\x7f", 10), R"(\x00\x1b[31mred\x7f)"},
      // C1 controls (CSI alone starts a sequence), the Unicode line breaks.
      {"\u0085\u009b2J\u0080", R"(\u0085\u009b2J\u0080)"},
      {"a\u2028b\u2029c", R"(a\u2028b\u2029c)"},
      // Bytes that are not UTF-8, among them a raw 8-bit CSI and a truncated sequence at the end.
      {"\x9b" "2J \xff \xe2\x82", R"(\x9b2J \xff \xe2\x82)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeControls(c.in), c.want) << quoteText(c.in);
  }
}

TEST(GoQuote, PrintableTableEdges) {
  EXPECT_FALSE(isPrintable(0x1F));
  EXPECT_TRUE(isPrintable(0x20));
  EXPECT_TRUE(isPrintable(0x7E));
  EXPECT_FALSE(isPrintable(0x7F));
  EXPECT_FALSE(isPrintable(0xA0));
  EXPECT_TRUE(isPrintable(0xA1));
  EXPECT_FALSE(isPrintable(0x3000));  // ideographic space
  EXPECT_TRUE(isPrintable(0x4E00));   // CJK ideograph
  EXPECT_FALSE(isPrintable(0xD800));  // surrogate
  EXPECT_FALSE(isPrintable(0x110000));
}

}  // namespace
}  // namespace tamrinet::common
