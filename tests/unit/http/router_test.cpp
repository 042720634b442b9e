#include "http/router.hpp"

#include <gtest/gtest.h>

#include "http/request_target.hpp"
#include "support/fake_http.hpp"

namespace tamrinet::http {
namespace {

using testing::fakeRequest;
using testing::fakeResponse;
using testing::runHandler;

boost::asio::awaitable<void> answer(httpResponse& response, std::string name) {
  response.write(name);
  co_return;
}

router makeRouter() {
  router r;
  r.handle("/health", [](httpRequest&, httpResponse& s) { return answer(s, "health"); });
  r.handle("/v1/sessions", [](httpRequest&, httpResponse& s) { return answer(s, "sessions"); });
  r.handle("/v1/sessions/", [](httpRequest&, httpResponse& s) { return answer(s, "session"); });
  r.handle("/v1/", [](httpRequest&, httpResponse& s) { return answer(s, "v1"); });
  return r;
}

struct result {
  int status;
  std::string body;
  std::optional<std::string> location;
};

result serve(const router& r, std::string method, std::string path, std::string query = "") {
  requestHead head = fakeRequest::makeHead(std::move(method), std::move(path));
  head.rawQuery = std::move(query);
  fakeRequest request(std::move(head));
  fakeResponse response;
  runHandler(r.serve(request, response));
  auto location = response.headers().get("Location");
  return {response.status(), response.body(),
          location ? std::optional<std::string>(std::string(*location)) : std::nullopt};
}

TEST(Router, ExactAndSubtreeRoutesForEveryMethod) {
  router r = makeRouter();
  struct testCase {
    const char* path;
    const char* handler;
  };
  const testCase cases[] = {
      {"/health", "health"},
      {"/v1/sessions", "sessions"},
      {"/v1/sessions/", "session"},
      {"/v1/sessions/abc", "session"},
      {"/v1/sessions/a/b", "session"},
      {"/v1/other", "v1"},  // the longest subtree wins, a shorter one still serves the rest
      {"/v1/", "v1"},
  };
  for (const auto& c : cases) {
    for (const char* method : {"GET", "POST", "DELETE", "BREW"}) {
      auto got = serve(r, method, c.path);
      EXPECT_EQ(got.status, 200) << method << " " << c.path;
      EXPECT_EQ(got.body, c.handler) << method << " " << c.path;
    }
  }
}

TEST(Router, UnknownPathsAre404) {
  router r = makeRouter();
  for (const char* path : {"/", "/health/", "/healthz", "/HEALTH", "/v1", "/metrics"}) {
    auto got = serve(r, "GET", path);
    EXPECT_EQ(got.status, 404) << path;
    EXPECT_EQ(got.body, "404 page not found\n") << path;
  }
}

TEST(Router, UncleanPathsRedirectToTheCleanedPathWithTheQuery) {
  router r = makeRouter();
  struct testCase {
    const char* path;
    const char* query;
    const char* location;
  };
  const testCase cases[] = {
      {"/x/../health", "", "/health"},
      {"//health", "a=1&b", "/health?a=1&b"},
      {"/v1/sessions/./", "", "/v1/sessions/"},
      {"/v1//sessions", "", "/v1/sessions"},
      {"/nowhere/..", "", "/"},
      {"/a b/../c d", "", "/c%20d"},
  };
  for (const auto& c : cases) {
    for (const char* method : {"GET", "DELETE"}) {
      auto got = serve(r, method, c.path, c.query);
      EXPECT_EQ(got.status, 301) << c.path;
      EXPECT_EQ(got.location, c.location) << c.path;
    }
  }
}

// From the request line's target to the Location: the path is percent-decoded, never
// form-decoded, so a "+" stays a "+" (an escaped one too) and the query goes on as it came.
TEST(Router, TheRedirectOfATargetKeepsItsPlusSigns) {
  router r = makeRouter();
  struct testCase {
    const char* target;
    const char* location;
  };
  const testCase cases[] = {
      {"//a+b", "/a+b"},
      {"/x/..//c%2Bd+e?q=1+2", "/c+d+e?q=1+2"},
      {"/v1//a%20+?token=a+b", "/v1/a%20+?token=a+b"},
  };
  for (const auto& c : cases) {
    auto target = parseRequestTarget(c.target);
    ASSERT_TRUE(target.has_value()) << c.target;
    auto got = serve(r, "GET", target->path, target->rawQuery);
    EXPECT_EQ(got.status, 301) << c.target;
    EXPECT_EQ(got.location, c.location) << c.target;
  }
}

}  // namespace
}  // namespace tamrinet::http
