#include "gateway/admin_api.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/fake_http.hpp"
#include "gateway/gateway.hpp"
#include "sessions/session_store.hpp"

namespace tamrinet::gateway {
namespace {

using namespace std::chrono_literals;
using http::testing::fakeRequest;
using http::testing::fakeResponse;
using http::testing::runHandler;

const std::string adminToken = "admin-token-0123456789";

TEST(AuthorizeAdmin, BearerPrefixAndTokenMustMatchExactly) {
  struct testCase {
    std::optional<std::string> header;
    bool want;
  };
  const testCase cases[] = {
      {"Bearer " + adminToken, true},
      {std::nullopt, false},
      {"", false},
      {"Bearer ", false},
      {"Bearer", false},
      {"bearer " + adminToken, false},
      {"BEARER " + adminToken, false},
      {"Bearer  " + adminToken, false},
      {"Bearer\t" + adminToken, false},
      {"Bearer " + adminToken.substr(1), false},
      {"Bearer " + adminToken + "x", false},
      {"Bearer " + adminToken + " ", false},
      {"Basic " + adminToken, false},
      {adminToken, false},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> header;
    if (c.header) header = *c.header;
    EXPECT_EQ(authorizeAdmin(adminToken, header), c.want) << c.header.value_or("<none>");
  }
  // Without an admin token nothing authorizes, not even an empty bearer.
  EXPECT_FALSE(authorizeAdmin("", std::string_view("Bearer ")));
  EXPECT_FALSE(authorizeAdmin("", std::string_view("Bearer x")));
}

struct answer {
  int status;
  http::httpHeaders headers;
  std::string body;
  bool closing;
};

// A gateway over a store whose clock stands still, so instants in responses are known.
struct adminFixture {
  explicit adminFixture(std::chrono::nanoseconds defaultTTL = 15min,
                        std::chrono::nanoseconds maxTTL = 1h, std::string admin = adminToken)
      : store([] { return sessions::instant(std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} +
                                            12h + 500ms); }),
        record(settings(defaultTTL, maxTTL, std::move(admin)), store) {}

  static serverSettings settings(std::chrono::nanoseconds defaultTTL,
                                 std::chrono::nanoseconds maxTTL, std::string admin) {
    serverSettings s;
    s.backend = "userspace";
    s.adminToken = std::move(admin);
    s.defaultTTL = defaultTTL;
    s.maxTTL = maxTTL;
    return s;
  }

  answer post(std::deque<std::string> body, std::string method = "POST",
              std::optional<std::string> authorization = "Bearer " + adminToken) {
    fakeRequest request(head(method, "/v1/sessions", authorization), std::move(body));
    return exchange(request, true);
  }
  answer del(std::string path, std::string method = "DELETE",
             std::optional<std::string> authorization = "Bearer " + adminToken) {
    fakeRequest request(head(method, std::move(path), authorization));
    return exchange(request, false);
  }
  static http::requestHead head(std::string method, std::string path,
                          const std::optional<std::string>& authorization) {
    http::requestHead h = fakeRequest::makeHead(std::move(method), std::move(path));
    if (authorization) h.headers.add("Authorization", *authorization);
    return h;
  }
  answer exchange(fakeRequest& request, bool creation) {
    fakeResponse response;
    runHandler(creation ? handleSessions(record, request, response)
                        : handleSession(record, request, response));
    return answer{response.status(), response.headers(), response.body(), response.closing()};
  }

  sessions::sessionStore store;
  gateway record;
};

void expectError(const answer& r, int status, const std::string& message) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.body, message + "\n");
  EXPECT_EQ(r.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(r.headers.has("Access-Control-Allow-Origin"));
}

TEST(HandleSessions, CreatesWithRfc3339InstantsAndTheSubprotocol) {
  adminFixture f;
  auto r = f.post({R"({"origin":"https://app.test","ttlSeconds":90})"});
  ASSERT_EQ(r.status, 201);
  EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(f.store.count(), 1u);
  const std::string& body = r.body;
  EXPECT_TRUE(body.starts_with(
      R"({"createdAt":"2024-05-01T12:00:00.5Z","expiresAt":"2024-05-01T12:01:30.5Z","id":")"))
      << body;
  auto tokenAt = body.find(R"("token":")");
  ASSERT_NE(tokenAt, std::string::npos);
  std::string token = body.substr(tokenAt + 9, 43);
  EXPECT_NE(body.find(R"("origin":"https://app.test","protocol":"tamrinet.)" + token + R"(","token":")" +
                      token + "\"}\n"),
            std::string::npos)
      << body;
}

TEST(HandleSessions, MethodIsCheckedBeforeAuthorization) {
  adminFixture f;
  for (const char* method : {"GET", "PUT", "HEAD", "OPTIONS", "DELETE", "post"}) {
    auto r = f.post({}, method, std::nullopt);
    expectError(r, 405, "method not allowed");
    EXPECT_EQ(r.headers.get("Allow"), "POST") << method;
  }
  expectError(f.post({}, "POST", std::nullopt), 401, "unauthorized");
  expectError(f.post({}, "POST", "Bearer wrong"), 401, "unauthorized");

  adminFixture noAdmin(15min, 1h, "");
  expectError(noAdmin.post({}, "POST", "Bearer "), 401, "unauthorized");
  auto wrongMethod = noAdmin.post({}, "GET", std::nullopt);
  EXPECT_EQ(wrongMethod.status, 405);
  EXPECT_EQ(f.store.count(), 0u);
}

TEST(HandleSessions, LifetimeRange) {
  struct testCase {
    std::string body;
    std::chrono::nanoseconds defaultTTL;
    std::chrono::nanoseconds maxTTL;
    int status;
  };
  const testCase cases[] = {
      {"", 15min, 1h, 201},
      {R"({"ttlSeconds":3600})", 15min, 1h, 201},  // equal to the maximum
      {R"({"ttlSeconds":3601})", 15min, 1h, 400},
      {R"({"ttlSeconds":9223372036854775807})", 15min, 1h, 400},
      {R"({"ttlSeconds":0})", 15min, 1h, 201},
      {R"({"ttlSeconds":-7})", 15min, 1h, 201},
      {"", -5min, 1h, 400},  // a negative default is refused when relied on
      {R"({"ttlSeconds":60})", -5min, 1h, 201},
      {"", 0s, 1h, 400},
      {"", 2h, 1h, 400},  // a default above the maximum
      {R"({"ttlSeconds":90})", 15min, 90500ms, 201},
      {R"({"ttlSeconds":91})", 15min, 90500ms, 400},
      {R"({"ttlSeconds":1})", 15min, -1s, 400},
  };
  for (const auto& c : cases) {
    adminFixture f(c.defaultTTL, c.maxTTL);
    auto r = f.post({c.body});
    EXPECT_EQ(r.status, c.status) << c.body << " default " << c.defaultTTL.count();
    if (c.status == 400) {
      expectError(r, 400, "session TTL outside allowed range");
      EXPECT_EQ(f.store.count(), 0u);
    }
  }
}

TEST(HandleSessions, BodyLimitOfTheFirstValue) {
  {
    adminFixture f;  // exactly 4096 bytes of white space is an empty body
    auto r = f.post({std::string(maxSessionRequestBytes, ' ')});
    EXPECT_EQ(r.status, 201);
    EXPECT_FALSE(r.closing);
  }
  {
    adminFixture f;  // one more byte: refused, and the unread rest closes the connection
    auto r = f.post({std::string(maxSessionRequestBytes, ' '), " "});
    expectError(r, 400, "invalid JSON");
    EXPECT_TRUE(r.closing);
  }
  {
    adminFixture f;  // an object that ends at the limit
    std::string object = R"({"ttlSeconds":60})";
    auto r = f.post({std::string(maxSessionRequestBytes - object.size(), '\n') + object, "junk"});
    EXPECT_EQ(r.status, 201);
    EXPECT_FALSE(r.closing);
  }
  {
    adminFixture f;  // a small object followed by much more: the rest is not read
    fakeRequest request(adminFixture::head("POST", "/v1/sessions", "Bearer " + adminToken),
                        {R"({"ttlSeconds":60})", std::string(100000, 'x')});
    auto r = f.exchange(request, true);
    EXPECT_EQ(r.status, 201);
    EXPECT_FALSE(r.closing);
    EXPECT_EQ(request.bytesRead(), std::string(R"({"ttlSeconds":60})").size());
  }
  {
    adminFixture f;  // truncated within the limit: refused, but the body was read to its end
    auto r = f.post({R"({"ttlSeconds":)"});
    expectError(r, 400, "invalid JSON");
    EXPECT_FALSE(r.closing);
  }
  {
    adminFixture f;  // the value arrives in pieces
    auto r = f.post({"{\"orig", "in\":\"h", "ttps://x\"", "}"});
    EXPECT_EQ(r.status, 201);
    EXPECT_NE(r.body.find(R"("origin":"https://x")"), std::string::npos);
  }
}

TEST(HandleSession, RevokesByIdOnly) {
  adminFixture f;
  auto created = f.post({});
  ASSERT_EQ(created.status, 201);
  const std::string& body = created.body;
  std::string id = body.substr(body.find(R"("id":")") + 6, 16);
  std::string token = body.substr(body.find(R"("token":")") + 9, 43);

  for (const char* method : {"GET", "POST", "delete", "OPTIONS"}) {
    auto r = f.del("/v1/sessions/" + id, method);
    expectError(r, 405, "method not allowed");
    EXPECT_EQ(r.headers.get("Allow"), "DELETE");
  }
  expectError(f.del("/v1/sessions/" + id, "DELETE", std::nullopt), 401, "unauthorized");
  expectError(f.del("/v1/sessions/" + id, "DELETE", "Bearer " + adminToken + "x"), 401,
              "unauthorized");
  EXPECT_EQ(f.store.count(), 1u);
  expectError(f.del("/v1/sessions/"), 404, "404 page not found");
  expectError(f.del("/v1/sessions/" + token), 404, "404 page not found");
  expectError(f.del("/v1/sessions/" + id + "/"), 404, "404 page not found");

  auto revoked = f.del("/v1/sessions/" + id);
  EXPECT_EQ(revoked.status, 204);
  EXPECT_EQ(revoked.body, "");
  EXPECT_EQ(f.store.count(), 0u);
  expectError(f.del("/v1/sessions/" + id), 404, "404 page not found");
}

}  // namespace
}  // namespace tamrinet::gateway
