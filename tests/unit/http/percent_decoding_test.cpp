#include "http/percent_decoding.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tamrinet::http {
namespace {

TEST(PercentDecoding, PathAndFormDifferOnlyInThePlus) {
  struct testCase {
    const char* in;
    std::optional<std::string> path;  // percentDecode
    std::optional<std::string> form;  // formDecode
  };
  const testCase cases[] = {
      {"", "", ""},
      {"a+b", "a+b", "a b"},
      {"a%2Bb%2bc", "a+b+c", "a+b+c"},
      {"%41%7e%C3%A9", "A~\xc3\xa9", "A~\xc3\xa9"},
      {"x%00y", std::string("x\0y", 3), std::string("x\0y", 3)},
      {"%", std::nullopt, std::nullopt},
      {"a%4", std::nullopt, std::nullopt},
      {"%zz", std::nullopt, std::nullopt},
      {"%4g", std::nullopt, std::nullopt},
      {"ok%20then%", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percentDecode(c.in), c.path) << c.in;
    EXPECT_EQ(formDecode(c.in), c.form) << c.in;
  }
}

}  // namespace
}  // namespace tamrinet::http
