#include "tap_bridge/gateway_session.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstdio>
#include <fstream>

namespace tamrinet::tools {
namespace {

TEST(GatewaySession, SubprotocolFromTheAnswer) {
  struct testCase {
    unsigned status;
    const char* body;
    const char* subprotocol;  // nullptr: an error naming `why`
    const char* why;
  };
  const testCase cases[] = {
      {201, R"({"id":"x","origin":"","protocol":"tamrinet.abc","token":"abc"})", "tamrinet.abc", ""},
      {401, R"({"error":"unauthorized"})", nullptr, "answered 401: {\"error\":\"unauthorized\"}"},
      {201, R"({"protocol":42})", nullptr, "no subprotocol"},
      {201, R"({"protocol":""})", nullptr, "no subprotocol"},
      {201, R"(["tamrinet.abc"])", nullptr, "no subprotocol"},
      {201, "not json", nullptr, "no subprotocol"},
  };
  for (const auto& t : cases) {
    auto got = subprotocolFromAnswer(t.status, t.body);
    if (t.subprotocol) {
      ASSERT_TRUE(got.has_value()) << t.body << ": " << got.error().message();
      EXPECT_EQ(*got, t.subprotocol);
    } else {
      ASSERT_FALSE(got.has_value()) << t.body;
      EXPECT_NE(got.error().message().find(t.why), std::string::npos) << got.error().message();
    }
  }
}

TEST(GatewaySession, RequestBodyNamesTheOriginAsJson) {
  for (const char* origin : {"", "http://127.0.0.1:8080", "quote\" and \\ back"}) {
    auto body = boost::json::parse(sessionRequestBody(origin));
    EXPECT_EQ(body.as_object().at("origin").as_string(), origin);
  }
}

TEST(GatewaySession, AdminTokenFromAFile) {
  const std::string path = ::testing::TempDir() + "tap_bridge_admin_token";
  struct testCase {
    const char* content;
    const char* token;  // nullptr: an error
  };
  const testCase cases[] = {{"secret-token\n", "secret-token"}, {"  secret \r\n", "secret"}, {"\n \n", nullptr}};
  for (const auto& t : cases) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << t.content;
    auto got = readAdminToken(path);
    if (t.token) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, t.token);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
  std::remove(path.c_str());
  EXPECT_FALSE(readAdminToken(path).has_value());
}

}  // namespace
}  // namespace tamrinet::tools
