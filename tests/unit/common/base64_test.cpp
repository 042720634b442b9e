#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tamrinet::common {
namespace {

std::vector<std::uint8_t> textBytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64, EncodesRfc4648Vectors) {
  // RFC 4648 section 10.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(encodeBase64(textBytes(plain)), encoded);
    auto decoded = decodeBase64(encoded);
    ASSERT_TRUE(decoded.has_value()) << encoded;
    EXPECT_EQ(*decoded, textBytes(plain));
  }
}

TEST(Base64, UrlAlphabetWithoutPadding) {
  const std::vector<std::uint8_t> bytes = {0xFB, 0xFF, 0xBF, 0xFB, 0xF0};
  EXPECT_EQ(encodeBase64(bytes), "+/+/+/A=");
  EXPECT_EQ(encodeBase64UrlUnpadded(bytes), "-_-_-_A");
  EXPECT_EQ(encodeBase64UrlUnpadded(std::vector<std::uint8_t>(12, 0)).size(), 16u);
  EXPECT_EQ(encodeBase64UrlUnpadded(std::vector<std::uint8_t>(32, 0)).size(), 43u);
}

TEST(Base64, DecodeSkipsLineBreaksAndRejectsDamage) {
  auto wrapped = decodeBase64("Zm9v\r\nYmFy\n");
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_EQ(*wrapped, textBytes("foobar"));

  const std::string rejected[] = {
      "Zm9vYg",     // padding missing
      "Zm9vYg=",    // padding short
      "Zg===",      // padding too long
      "Z===",       // one character cannot end a group
      "Zg==Zg==",   // data after padding
      "Zm9vYmFy=",  // padding after a whole group
      "Zm 9v",      // blank inside
      "-_8=",       // URL-safe alphabet
  };
  for (const auto& text : rejected) EXPECT_FALSE(decodeBase64(text).has_value()) << text;
}

}  // namespace
}  // namespace tamrinet::common
