#include "http/http2_request_head.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tamrinet::http {
namespace {

using fieldList = std::vector<std::pair<std::string, std::string>>;

TEST(Http2RequestHead, FieldsBecomeTheHeadAnHttp1RequestWouldHave) {
  struct testCase {
    const char* name;
    fieldList block;
    std::string method, target;
    fieldList headers;
  };
  const testCase cases[] = {
      {"pseudo-fields leave the list, :authority becomes Host",
       {{":method", "GET"}, {":scheme", "https"}, {":authority", "gw.test"},
        {":path", "/a?b"}, {"accept", "*/*"}, {":other", "x"}},
       "GET", "/a?b", {{"accept", "*/*"}, {"Host", "gw.test"}}},
      {"a Host of its own, in any case, is kept alone",
       {{":method", "GET"}, {":authority", "gw.test"}, {":path", "/"}, {"HOST", "other"}},
       "GET", "/", {{"HOST", "other"}}},
      {"cookie crumbs join in place of the first",
       {{":path", "/"}, {"cookie", "a=1"}, {"x", "1"}, {"Cookie", "b=2"}, {"cookie", "c=3"}},
       "", "/", {{"cookie", "a=1; b=2; c=3"}, {"x", "1"}}},
      {"one crumb stays as it is", {{"cookie", "a=1"}}, "", "", {{"cookie", "a=1"}}},
      {"CONNECT's target is the authority",
       {{":method", "CONNECT"}, {":authority", "gw.test:443"}, {":path", "/ignored"}},
       "CONNECT", "gw.test:443", {{"Host", "gw.test:443"}}},
      {"the last of a repeated pseudo-field wins",
       {{":method", "GET"}, {":method", "POST"}, {":path", "/a"}, {":path", "/b"}},
       "POST", "/b", {}},
  };
  for (const auto& c : cases) {
    http2RequestHeader header;
    for (const auto& [name, value] : c.block) addHttp2Field(header, name, value, 65536);
    EXPECT_FALSE(header.tooLarge) << c.name;
    const requestHead head = http2RequestHead(std::move(header));
    EXPECT_EQ(head.method, c.method) << c.name;
    EXPECT_EQ(head.target, c.target) << c.name;
    EXPECT_EQ(head.headers.fields(), c.headers) << c.name;
  }
}

TEST(Http2RequestHead, ListPastTheLimitKeepsNoFieldAndIgnoresTheRest) {
  // Each field counts name + value + 32: 42, 39 and 42 bytes, 123 in all.
  struct testCase {
    std::size_t limit;
    bool tooLarge;
    std::size_t bytes;  // counted up to the field that went past
    std::string target;
    fieldList headers;
  };
  const testCase cases[] = {
      {123, false, 123, "/late", {{"accept", "x"}}},
      {122, true, 123, "", {}},
      {80, true, 81, "", {}},
  };
  for (const auto& c : cases) {
    http2RequestHeader header;
    addHttp2Field(header, ":method", "GET", c.limit);
    addHttp2Field(header, "accept", "x", c.limit);
    addHttp2Field(header, ":path", "/late", c.limit);
    EXPECT_EQ(header.tooLarge, c.tooLarge) << c.limit;
    EXPECT_EQ(header.bytes, c.bytes) << c.limit;
    EXPECT_EQ(header.head.method, "GET") << c.limit;
    EXPECT_EQ(header.head.target, c.target) << c.limit;
    EXPECT_EQ(header.head.headers.fields(), c.headers) << c.limit;
  }
}

}  // namespace
}  // namespace tamrinet::http
