// The legacy token's lookup in a raw query: the first pair whose form-decoded key matches, pairs
// that hold ";" or do not decode passed over.
#include "http/query_parameter.hpp"

#include <gtest/gtest.h>

namespace tamrinet::http {
namespace {

TEST(FirstQueryValue, FirstMatchingPairWithSemicolonsAndBadEscapesSkipped) {
  struct testCase {
    const char* query;
    const char* want;
  };
  const testCase cases[] = {
      {"token=abc", "abc"},
      {"token=first&token=second", "first"},
      {"x=1&&token=v&", "v"},
      {"t%6Fken=a+b%21", "a b!"},  // key and value form-decoded
      {"token&token=later", ""},   // a key without "=" has the empty value, and it comes first
      // A ";" was once a separator: a pair holding one means two things, and is passed over.
      {"token=a;b&token=c", "c"},
      {"x=1;token=a", ""},
      {"token;=a&token=b", "b"},
      {"token=x%3By", "x;y"},  // an escaped ";" is only a byte of the value
      // A pair that does not decode is passed over, not the whole query.
      {"token=%zz&token=ok", "ok"},
      {"tok%en=a&token=b", "b"},
      {"", ""},
      {"tokens=a&Token=b", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(firstQueryValue(c.query, "token"), c.want) << c.query;
  }
}

}  // namespace
}  // namespace tamrinet::http
