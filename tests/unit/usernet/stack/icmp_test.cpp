#include "network_fixture.hpp"

namespace tamrinet::usernet::stack {
namespace {

class icmpTest : public networkTest {
 protected:
  void SetUp() override { announceGuest(); }

  void ping(ipv4Address destination, const bytes& message) {
    ipv4Fields f;
    f.protocol = 1;
    f.destination = destination;
    fromGuest(ethernet(gatewayMac, guestMac, typeIpv4, ipv4(f, message)));
  }
};

TEST_F(icmpTest, anEchoRequestToTheGatewayIsAnswered) {
  bytes data = pattern(56);
  ping(gatewayAddress, icmpEcho(8, 0x1234, 7, data));
  auto replies = takeIpv4();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].source, gatewayAddress);
  EXPECT_EQ(replies[0].destination, guestAddress);
  EXPECT_EQ(replies[0].protocol, 1);
  EXPECT_EQ(replies[0].ttl, 64);
  EXPECT_EQ(replies[0].payload, icmpEcho(0, 0x1234, 7, data));
}

TEST_F(icmpTest, nothingElseIsAnswered) {
  bytes corrupted = icmpEcho(8, 1, 1, pattern(8));
  corrupted.back() ^= 0x40;
  ping(gatewayAddress, corrupted);
  ping(ipv4Address(8, 8, 8, 8), icmpEcho(8, 1, 1, pattern(8)));
  ping(ipv4Address(10, 77, 0, 3), icmpEcho(8, 1, 1, pattern(8)));
  ping(gatewayAddress, icmpEcho(0, 1, 1, pattern(8)));  // a reply
  ping(gatewayAddress, icmpEcho(13, 1, 1, pattern(8)));  // timestamp request
  ping(gatewayAddress, bytes{8, 0, 0xF7});               // shorter than the header
  EXPECT_TRUE(host.takeFrames().empty());
  EXPECT_EQ(network.counters().icmpBadChecksum, 1u);
  EXPECT_EQ(network.counters().icmpIgnored, 4u);
  EXPECT_EQ(network.counters().icmpMalformed, 1u);
}

TEST_F(icmpTest, aLargeEchoComesBackInFragmentsThatRebuildTheReply) {
  bytes data = pattern(4000);
  ipv4Fields f;
  f.protocol = 1;
  f.identification = 0x4242;
  for (const bytes& fragment : ipv4Fragments(f, icmpEcho(8, 9, 9, data), 1480))
    fromGuest(ethernet(gatewayMac, guestMac, typeIpv4, fragment));
  auto fragments = takeIpv4();
  ASSERT_EQ(fragments.size(), 3u);
  bytes joined;
  for (std::size_t i = 0; i < fragments.size(); ++i) {
    EXPECT_EQ(fragments[i].fragmentOffset, joined.size());
    EXPECT_EQ(fragments[i].moreFragments, i + 1 < fragments.size());
    EXPECT_EQ(fragments[i].identification, fragments[0].identification);
    joined.insert(joined.end(), fragments[i].payload.begin(), fragments[i].payload.end());
  }
  EXPECT_EQ(joined, icmpEcho(0, 9, 9, data));
}

}  // namespace
}  // namespace tamrinet::usernet::stack
