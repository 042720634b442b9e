#include "tap_bridge/websocket_endpoint.hpp"

#include <gtest/gtest.h>

namespace tamrinet::tools {
namespace {

TEST(WebSocketEndpoint, TakesTheUrlApart) {
  struct testCase {
    const char* url;
    bool secure;
    const char* host;
    const char* port;
    const char* hostHeader;
    const char* target;
  };
  const testCase cases[] = {
      {"ws://127.0.0.1:8086/v1/ethernet", false, "127.0.0.1", "8086", "127.0.0.1:8086", "/v1/ethernet"},
      {"ws://gateway.test/v1/ethernet", false, "gateway.test", "80", "gateway.test", "/v1/ethernet"},
      {"wss://gateway.test/v1/ethernet", true, "gateway.test", "443", "gateway.test", "/v1/ethernet"},
      {"wss://[::1]:9443/v1/ethernet?token=a%20b", true, "::1", "9443", "[::1]:9443",
       "/v1/ethernet?token=a%20b"},
      {"ws://10.77.9.1:8086", false, "10.77.9.1", "8086", "10.77.9.1:8086", "/"},
  };
  for (const auto& t : cases) {
    auto got = parseWebSocketUrl(t.url);
    ASSERT_TRUE(got.has_value()) << t.url << ": " << got.error().message();
    EXPECT_EQ(got->secure, t.secure) << t.url;
    EXPECT_EQ(got->host, t.host) << t.url;
    EXPECT_EQ(got->port, t.port) << t.url;
    EXPECT_EQ(got->hostHeader, t.hostHeader) << t.url;
    EXPECT_EQ(got->target, t.target) << t.url;
  }
}

TEST(WebSocketEndpoint, RefusesWhatIsNoWebSocketUrl) {
  for (const char* url : {"http://127.0.0.1:8086/v1/ethernet", "127.0.0.1:8086", "ws:///v1/ethernet",
                          "ws://user@127.0.0.1/v1/ethernet", "ws://127.0.0.1/v1/ethernet#x", ""}) {
    EXPECT_FALSE(parseWebSocketUrl(url).has_value()) << url;
  }
}

}  // namespace
}  // namespace tamrinet::tools
