#include "tap_bridge/client_handshake.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/base64.hpp"

namespace tamrinet::tools {
namespace {

constexpr std::string_view sampleKey = "dGhlIHNhbXBsZSBub25jZQ==";  // RFC 6455 section 1.3
constexpr std::string_view protocol = "tamrinet.abc";

TEST(ClientHandshake, AcceptOfTheSampleKeyInSection1_3) {
  EXPECT_EQ(acceptFor(sampleKey), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(ClientHandshake, KeysAreSixteenFreshBytes) {
  auto a = makeWebSocketKey();
  auto b = makeWebSocketKey();
  ASSERT_TRUE(a && b);
  auto decoded = common::decodeBase64(*a);
  ASSERT_TRUE(decoded.has_value()) << *a;
  EXPECT_EQ(decoded->size(), 16u);
  EXPECT_NE(*a, *b);
}

TEST(ClientHandshake, TheRequestCarriesEveryHeaderOfTheUpgrade) {
  const std::string withOrigin =
      upgradeRequestText({"127.0.0.1:8086", "/v1/ethernet?x=1", sampleKey, protocol, "https://app.test"});
  EXPECT_TRUE(withOrigin.starts_with("GET /v1/ethernet?x=1 HTTP/1.1\r\n")) << withOrigin;
  for (const char* line : {"\r\nHost: 127.0.0.1:8086\r\n", "\r\nUpgrade: websocket\r\n", "\r\nConnection: Upgrade\r\n",
                           "\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", "\r\nSec-WebSocket-Version: 13\r\n",
                           "\r\nSec-WebSocket-Protocol: tamrinet.abc\r\n", "\r\nOrigin: https://app.test\r\n"}) {
    EXPECT_NE(withOrigin.find(line), std::string::npos) << line;
  }
  EXPECT_TRUE(withOrigin.ends_with("\r\n\r\n"));
  EXPECT_EQ(answerHeadSize(withOrigin), withOrigin.size());  // one head, no blank line inside
  const std::string without = upgradeRequestText({"gw", "/", sampleKey, protocol, ""});
  EXPECT_EQ(without.find("Origin"), std::string::npos);
}

TEST(ClientHandshake, TheHeadEndsAtTheBlankLineAndFrameBytesMayFollow) {
  const std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";
  EXPECT_EQ(answerHeadSize(head.substr(0, head.size() - 1)), std::nullopt);
  EXPECT_EQ(answerHeadSize(head), head.size());
  EXPECT_EQ(answerHeadSize(head + "\x82\x0e"), head.size());
}

TEST(ClientHandshake, AnswersTakenAndRefused) {
  const std::string accept = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
  const std::string good = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
                           accept + "Sec-WebSocket-Protocol: tamrinet.abc\r\n\r\n";
  struct testCase {
    const char* name;
    std::string head;
    const char* error;  // a part of the error; nullptr when the answer is taken
  };
  const testCase cases[] = {
      {"as the gateway answers", good, nullptr},
      {"names in any case, a list in Connection",
       "HTTP/1.1 101 OK\r\nUPGRADE: WebSocket\r\nconnection: keep-alive, upgrade\r\n"
       "sec-websocket-accept:s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nsec-websocket-protocol:  tamrinet.abc \r\n\r\n",
       nullptr},
      {"refused", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", "the gateway answered 403 Forbidden"},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", "not an HTTP answer"},
      {"no Upgrade", "HTTP/1.1 101 x\r\nConnection: Upgrade\r\n" + accept + "Sec-WebSocket-Protocol: tamrinet.abc\r\n\r\n",
       "Upgrade"},
      {"no Connection", "HTTP/1.1 101 x\r\nUpgrade: websocket\r\n" + accept + "Sec-WebSocket-Protocol: tamrinet.abc\r\n\r\n",
       "Connection"},
      {"wrong accept",
       "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: AAAA\r\n"
       "Sec-WebSocket-Protocol: tamrinet.abc\r\n\r\n",
       "wrong Sec-WebSocket-Accept"},
      {"no accept", "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Protocol: tamrinet.abc\r\n\r\n",
       "wrong Sec-WebSocket-Accept"},
      {"another subprotocol",
       "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + accept + "Sec-WebSocket-Protocol: chat\r\n\r\n",
       "did not take the subprotocol (it chose \"chat\")"},
      {"no subprotocol", "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + accept + "\r\n",
       "did not take the subprotocol"},
      {"an extension not offered", good.substr(0, good.size() - 2) + "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n",
       "extension"},
      {"a line without a colon", "HTTP/1.1 101 x\r\nUpgrade websocket\r\n\r\n", "malformed"},
  };
  for (const auto& t : cases) {
    auto got = checkUpgradeAnswer(t.head, sampleKey, protocol);
    if (!t.error) {
      EXPECT_TRUE(got.has_value()) << t.name << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value()) << t.name;
      EXPECT_NE(got.error().message().find(t.error), std::string::npos) << t.name << ": " << got.error().message();
    }
  }
}

}  // namespace
}  // namespace tamrinet::tools
