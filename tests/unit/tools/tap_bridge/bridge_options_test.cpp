// The TAP bridge's command line as the test scripts and benchmarks write it, read by the
// program's option machinery, and the values brought into their ranges as the bridge always did.
#include "tap_bridge/bridge_options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamrinet::tools {
namespace {

bridgeCommandLine parseBridge(std::vector<std::string_view> arguments) {
  return parseBridgeCommandLine(arguments);
}

TEST(BridgeOptions, TheFormsTheScriptsUse) {
  auto got = parseBridge({"--tap", "tamri-guest0", "--netns", "ht-guest", "--websocket",
                          "wss://127.0.0.1:8443/v1/ethernet", "--admin-token-file", "/w/admin-token",
                          "--insecure", "--batch", "32", "--ws-client", "beast", "--origin",
                          "http://page.test"});
  ASSERT_EQ(got.what, bridgeCommandLine::status::run) << got.message;
  const bridgeOptions& o = got.options;
  EXPECT_EQ(o.tap, "tamri-guest0");
  EXPECT_EQ(o.netns, "ht-guest");
  EXPECT_EQ(o.websocket, "wss://127.0.0.1:8443/v1/ethernet");
  EXPECT_EQ(o.adminTokenFile, "/w/admin-token");
  EXPECT_TRUE(o.insecure);
  EXPECT_EQ(o.batch, 32u);
  EXPECT_EQ(o.client, websocketClient::beast);
  EXPECT_EQ(o.origin, "http://page.test");

  got = parseBridge({"--tap", "t0", "--drop", "0.02", "--duplicate", "0.01", "--reorder", "0.5",
                     "--seed", "7", "--threads", "1", "--counters", "/w/counters",
                     "--native-host", "/b/tamrinet-gateway"});
  ASSERT_EQ(got.what, bridgeCommandLine::status::run) << got.message;
  EXPECT_DOUBLE_EQ(got.options.faults.drop, 0.02);
  EXPECT_DOUBLE_EQ(got.options.faults.duplicate, 0.01);
  EXPECT_DOUBLE_EQ(got.options.faults.reorder, 0.5);
  EXPECT_EQ(got.options.seed, 7u);
  EXPECT_EQ(got.options.threads, 1);
  EXPECT_EQ(got.options.counters, "/w/counters");
  EXPECT_EQ(got.options.nativeHost, "/b/tamrinet-gateway");
  EXPECT_TRUE(got.options.websocket.empty());
}

TEST(BridgeOptions, DefaultsAndRanges) {
  auto got = parseBridge({});
  ASSERT_EQ(got.what, bridgeCommandLine::status::run);
  EXPECT_EQ(got.options.tap, "tamri-guest0");
  EXPECT_EQ(got.options.netns, "guest");
  EXPECT_EQ(got.options.threads, 2);
  EXPECT_EQ(got.options.batch, 1u);
  EXPECT_EQ(got.options.client, websocketClient::raw);
  EXPECT_EQ(got.options.seed, 1u);
  EXPECT_FALSE(got.options.insecure);

  got = parseBridge({"--websocket", "ws://127.0.0.1:1/v1/ethernet", "--admin-token-file", "f"});
  EXPECT_EQ(got.options.threads, 1) << "a WebSocket client runs on one thread unless told";
  got = parseBridge({"--batch", "0", "--threads", "0"});
  EXPECT_EQ(got.options.batch, 1u);
  EXPECT_EQ(got.options.threads, 2) << "0 is the mode's own";
  got = parseBridge({"--threads", "3"});
  EXPECT_EQ(got.options.threads, 3);
  got = parseBridge({"--batch", "100000"});
  EXPECT_EQ(got.options.batch, 65535u);
}

TEST(BridgeOptions, Refusals) {
  struct testCase {
    std::vector<std::string_view> arguments;
    std::string message;
  };
  const testCase cases[] = {
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"--tap"}, "flag needs an argument: -tap"},
      {{"--drop", "some"}, "invalid value \"some\" for flag -drop: parse error"},
      {{"--batch", "-1"}, "invalid value \"-1\" for flag -batch: parse error"},
      {{"--ws-client", "curl"}, "invalid value \"curl\" for flag -ws-client: raw or beast"},
      {{"--websocket", "ws://127.0.0.1:1/v1/ethernet"}, "-websocket needs -admin-token-file"},
      {{"--websocket", "ws://x/", "--admin-token-file", "f", "--native-host", "p"},
       "-websocket and -native-host exclude each other"},
      {{"--tap", "t0", "stray"}, "unexpected argument \"stray\""},
  };
  for (const auto& c : cases) {
    auto got = parseBridge(c.arguments);
    EXPECT_EQ(got.what, bridgeCommandLine::status::error) << c.message;
    EXPECT_EQ(got.message, c.message);
  }
  EXPECT_EQ(parseBridge({"-h"}).what, bridgeCommandLine::status::help);
  const std::string usage = bridgeUsageText();
  EXPECT_TRUE(usage.starts_with("usage: tap_bridge [options]\n  -admin-token-file string\n")) << usage;
  EXPECT_NE(usage.find("\n  -insecure\n"), std::string::npos) << usage;
  EXPECT_NE(usage.find("\n  -drop float\n"), std::string::npos) << usage;
  EXPECT_NE(usage.find("(default \"tamri-guest0\")"), std::string::npos) << usage;
}

}  // namespace
}  // namespace tamrinet::tools
