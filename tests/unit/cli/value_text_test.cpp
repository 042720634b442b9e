#include "cli/value_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tamrinet::cli {
namespace {

TEST(ValueText, Booleans) {
  for (std::string yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_EQ(parseBoolean(yes), std::optional<bool>(true)) << yes;
  }
  for (std::string no : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(parseBoolean(no), std::optional<bool>(false)) << no;
  }
  for (std::string bad : {"", "yes", "no", "tRUE", "on", " true", "2", "-1"}) {
    EXPECT_FALSE(parseBoolean(bad).has_value()) << bad;
  }
}

TEST(ValueText, UnsignedAccepted) {
  struct testCase {
    std::string in;
    std::uint64_t want;
  };
  const testCase cases[] = {
      {"0", 0},
      {"00", 0},
      {"42", 42},
      {"1073741824", 1073741824},
      {"0x10", 16},
      {"0X1f", 31},
      {"0xFFFFFFFFFFFFFFFF", UINT64_MAX},
      {"0o17", 15},
      {"0O17", 15},
      {"017", 15},
      {"0b101", 5},
      {"0B11", 3},
      {"18446744073709551615", UINT64_MAX},
      // Underscores between digits, and between a prefix and a digit.
      {"1_000_000", 1000000},
      {"0x_1F", 31},
      {"0b_1_0", 2},
      {"0_7", 7},
  };
  for (const auto& c : cases) {
    auto got = parseUnsigned(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(ValueText, UnsignedRejected) {
  struct testCase {
    std::string in;
    numberError want;
  };
  const testCase cases[] = {
      {"", numberError::syntax},
      {"+1", numberError::syntax},
      {"-1", numberError::syntax},
      {" 1", numberError::syntax},
      {"1 ", numberError::syntax},
      {"0x", numberError::syntax},
      {"0b", numberError::syntax},
      {"08", numberError::syntax},
      {"0b102", numberError::syntax},
      {"0o8", numberError::syntax},
      {"0xg", numberError::syntax},
      {"1e3", numberError::syntax},
      {"_1", numberError::syntax},
      {"1_", numberError::syntax},
      {"1__0", numberError::syntax},
      {"0x__1", numberError::syntax},
      {"18446744073709551616", numberError::range},
      {"0x1_0000_0000_0000_0000", numberError::range},
      {"99999999999999999999999", numberError::range},
      // Left to right: the overflow comes before the bad character.
      {"99999999999999999999x", numberError::range},
      {"x99999999999999999999", numberError::syntax},
  };
  for (const auto& c : cases) {
    auto got = parseUnsigned(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error(), c.want) << c.in;
  }
}

}  // namespace
}  // namespace tamrinet::cli
