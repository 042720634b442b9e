#include "http/request_target.hpp"

#include <gtest/gtest.h>

namespace tamrinet::http {
namespace {

TEST(CleanPath, GoRulesWithTrailingSlashKept) {
  struct testCase {
    const char* in;
    const char* want;
  };
  const testCase cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/health", "/health"},
      {"/health/", "/health/"},
      {"health", "/health"},
      {"//health", "/health"},
      {"/v1//sessions", "/v1/sessions"},
      {"/v1/sessions//", "/v1/sessions/"},
      {"/./health", "/health"},
      {"/health/.", "/health"},
      {"/health/./", "/health/"},
      {"/x/../health", "/health"},
      {"/x/y/../../health", "/health"},
      {"/../health", "/health"},
      {"/../../", "/"},
      {"/..", "/"},
      {"/x/..", "/"},
      {"/x/../", "/"},
      {"/a/b/../c/./d/", "/a/c/d/"},
      {"/...", "/..."},
      {"/..a/.b", "/..a/.b"},
      {"/v1/sessions/a/../b", "/v1/sessions/b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanPath(c.in), c.want) << "path: " << c.in;
  }
}

TEST(ParseRequestTarget, OriginAndAbsoluteForms) {
  struct testCase {
    const char* target;
    const char* path;
    const char* query;
  };
  const testCase cases[] = {
      {"/health", "/health", ""},
      {"/health?x=1&y", "/health", "x=1&y"},
      {"/a%2Fb%20c?q=%41", "/a/b c", "q=%41"},
      {"/%e2%82%ac", "/\xe2\x82\xac", ""},
      {"/a?b?c", "/a", "b?c"},
      {"http://example.test:8086/v1/sessions?x", "/v1/sessions", "x"},
      {"https://example.test", "", ""},
      {"http://example.test?q", "", "q"},
  };
  for (const auto& c : cases) {
    auto t = parseRequestTarget(c.target);
    ASSERT_TRUE(t.has_value()) << c.target;
    EXPECT_EQ(t->path, c.path) << c.target;
    EXPECT_EQ(t->rawQuery, c.query) << c.target;
  }
  for (const char* bad : {"", "health", "/a%", "/a%4", "/a%zz", "/%g0", "://x/", "ht tp://x/"}) {
    EXPECT_FALSE(parseRequestTarget(bad).has_value()) << bad;
  }
}

TEST(EscapePath, KeepsPathCharactersAndEncodesTheRest) {
  EXPECT_EQ(escapePath("/v1/sessions/"), "/v1/sessions/");
  EXPECT_EQ(escapePath("/a b?c#d%"), "/a%20b%3Fc%23d%25");
  EXPECT_EQ(escapePath("/$&+,:;=@-_.~"), "/$&+,:;=@-_.~");
  EXPECT_EQ(escapePath("/\xe2\x82\xac\r\n"), "/%E2%82%AC%0D%0A");
  // Decoding the escaped form gives the path back.
  auto back = parseRequestTarget(escapePath("/x y/%/?"));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->path, "/x y/%/?");
}

}  // namespace
}  // namespace tamrinet::http
