#include "gateway/session_request.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace tamrinet::gateway {
namespace {

// The whole body at once: write, then end.
std::optional<sessionRequest> decodeSessionRequest(std::string_view body) {
  sessionRequestDecoder decoder;
  using state = sessionRequestDecoder::state;
  state s = decoder.write(body);
  if (s == state::needMore) s = decoder.end();
  if (s != state::complete) return std::nullopt;
  return decoder.request();
}

struct accepted {
  std::string body;
  std::string origin;
  std::int64_t ttlSeconds;
};

TEST(SessionRequest, AcceptedBodies) {
  const accepted cases[] = {
      {"", "", 0},
      {" \t\r\n ", "", 0},
      {"null", "", 0},
      {" null ", "", 0},
      {"{}", "", 0},
      {R"({"origin":"https://app.test","ttlSeconds":600})", "https://app.test", 600},
      {R"({"ttlSeconds":-5})", "", -5},
      {R"({"ttlSeconds":-0})", "", 0},
      {R"({"ttlSeconds":9223372036854775807})", "", 9223372036854775807},
      {R"({"ttlSeconds":-9223372036854775808})", "", INT64_MIN},
      // Keys: exact first, then without regard to case (long s folds like s).
      {R"({"TTLSECONDS":60,"ORIGIN":"o"})", "o", 60},
      {R"({"ttl\u017feconds":7})", "", 7},
      {"{\"ttl\xc5\xbf" "econds\":8}", "", 8},
      {R"({"ttl_seconds":7,"originx":"o","extra":{"a":[1,2,{"b":null}]}})", "", 0},
      // The last value of a repeated key wins, whichever spelling it has.
      {R"({"ttlSeconds":5,"TTLSeconds":6})", "", 6},
      {R"({"origin":"a","origin":"b"})", "b", 0},
      // null leaves the member as it was.
      {R"({"origin":null,"ttlSeconds":null})", "", 0},
      {R"({"ttlSeconds":5,"ttlSeconds":null})", "", 5},
      // Only the first value counts; what follows is not read.
      {R"({"ttlSeconds":9} trailing garbage {)", "", 9},
      {R"({}{"ttlSeconds":1})", "", 0},
      // Strings: escapes decoded, invalid UTF-8 replaced rather than refused.
      {R"({"origin":"a\u003cb\"c\\"})", "a<b\"c\\", 0},
      {"{\"origin\":\"x\xff" "y\xc3\"}", "x\xef\xbf\xbdy\xef\xbf\xbd", 0},
  };
  for (const auto& c : cases) {
    auto r = decodeSessionRequest(c.body);
    ASSERT_TRUE(r.has_value()) << c.body;
    EXPECT_EQ(r->origin, c.origin) << c.body;
    EXPECT_EQ(r->ttlSeconds, c.ttlSeconds) << c.body;
  }
}

TEST(SessionRequest, RefusedBodies) {
  const char* cases[] = {
      "{",
      R"({"origin":"a")",
      R"({"origin":"a",})",
      "{'origin':'a'}",
      "[]",
      "[{}]",
      "\"text\"",
      "5",
      "true",
      "nul",
      "\xef\xbb\xbf{}",  // a byte-order mark is not JSON
      "/* comment */ {}",
      R"({"ttlSeconds":1.5})",
      R"({"ttlSeconds":1.0})",
      R"({"ttlSeconds":1e3})",
      R"({"ttlSeconds":"60"})",
      R"({"ttlSeconds":true})",
      R"({"ttlSeconds":[60]})",
      R"({"ttlSeconds":{"v":60}})",
      R"({"ttlSeconds":9223372036854775808})",
      R"({"ttlSeconds":-9223372036854775809})",
      R"({"ttlSeconds":"60","ttlSeconds":60})",
      R"({"origin":5})",
      R"({"origin":["a"]})",
      R"({"origin":false})",
      R"({"origin":"\ud800"})",
  };
  for (const char* body : cases) {
    EXPECT_FALSE(decodeSessionRequest(body).has_value()) << body;
  }
}

TEST(SessionRequest, DeepNestingWithinTheBodyLimitParses) {
  std::string nested(2000, '[');
  nested += std::string(2000, ']');
  std::string body = "{\"x\":" + nested + ",\"ttlSeconds\":3}";
  ASSERT_LE(body.size(), 4096u);
  auto r = decodeSessionRequest(body);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->ttlSeconds, 3);
}

TEST(SessionRequest, IncrementalInputStopsAtTheEndOfTheFirstValue) {
  using state = sessionRequestDecoder::state;
  const std::string body = R"(  {"origin" : "https://a.test", "ttlSeconds": 42} {"x")";
  sessionRequestDecoder d;
  state s = state::needMore;
  std::size_t fed = 0;
  while (s == state::needMore && fed < body.size()) {
    s = d.write(std::string_view(body).substr(fed, 1));
    ++fed;
  }
  EXPECT_EQ(s, state::complete);
  EXPECT_EQ(fed, body.find('}') + 1);  // complete as soon as the object closes
  EXPECT_EQ(d.request().origin, "https://a.test");
  EXPECT_EQ(d.request().ttlSeconds, 42);
  EXPECT_EQ(d.write("garbage"), state::complete);
}

TEST(SessionRequest, EndDecidesValuesThatNeedIt) {
  using state = sessionRequestDecoder::state;
  {
    sessionRequestDecoder d;  // white space only, split over writes
    EXPECT_EQ(d.write("  "), state::needMore);
    EXPECT_EQ(d.write("\n"), state::needMore);
    EXPECT_EQ(d.end(), state::complete);
  }
  {
    sessionRequestDecoder d;  // a truncated object
    EXPECT_EQ(d.write(R"({"ttlSeconds":)"), state::needMore);
    EXPECT_EQ(d.end(), state::invalid);
  }
  {
    sessionRequestDecoder d;  // a top-level number is only known at the end, and refused
    EXPECT_EQ(d.write("12"), state::needMore);
    EXPECT_EQ(d.end(), state::invalid);
  }
}

}  // namespace
}  // namespace tamrinet::gateway
