#include "network_fixture.hpp"
#include "usernet/stack/udp_flows.hpp"

namespace tamrinet::usernet::stack {
namespace {

constexpr ipv4Address server{198, 51, 100, 7};

class udpFlowTest : public networkTest {
 protected:
  void SetUp() override { announceGuest(); }

  void send(std::uint16_t guestPort, ipv4Address destination, std::uint16_t port,
            const bytes& payload) {
    fromGuest(guestUdpFrame(guestAddress, guestPort, destination, port, payload));
  }

  // The datagrams that reached the guest since the last call, checked for valid checksums.
  std::vector<decodedUdp> datagramsToGuest() {
    std::vector<decodedUdp> out;
    for (const auto& packet : takeIpv4()) {
      EXPECT_EQ(packet.protocol, 17);
      EXPECT_EQ(packet.ttl, 64);
      auto datagram = decodeUdp(packet.source, packet.destination, packet.payload);
      EXPECT_TRUE(datagram && datagram->checksumValid);
      if (datagram) out.push_back(std::move(*datagram));
    }
    return out;
  }
};

TEST_F(udpFlowTest, aFlowCarriesDatagramsBothWays) {
  send(40000, server, 9999, pattern(10, 1));
  send(40000, server, 9999, pattern(20, 2));
  ASSERT_EQ(host.opened.size(), 1u);
  const udpFlowId id = host.opened[0].id;
  EXPECT_EQ(host.opened[0].key, (udpFlowKey{guestAddress, 40000, server, 9999}));
  ASSERT_EQ(host.sent.size(), 2u);
  EXPECT_EQ(host.sent[0].id, id);
  EXPECT_EQ(host.sent[0].payload, pattern(10, 1));
  EXPECT_EQ(host.sent[1].id, id);
  EXPECT_EQ(host.sent[1].payload, pattern(20, 2));

  network.onUdpFromHost(id, pattern(30, 3), now);
  auto packets = takeIpv4();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].source, server);
  EXPECT_EQ(packets[0].destination, guestAddress);
  auto datagram = decodeUdp(server, guestAddress, packets[0].payload);
  ASSERT_TRUE(datagram);
  EXPECT_TRUE(datagram->checksumValid);
  EXPECT_EQ(datagram->sourcePort, 9999);
  EXPECT_EQ(datagram->destinationPort, 40000);
  EXPECT_EQ(datagram->payload, pattern(30, 3));
}

TEST_F(udpFlowTest, eachEndpointPairIsItsOwnFlow) {
  send(40000, server, 9999, {});
  send(40001, server, 9999, {});
  send(40000, server, 9998, {});
  send(40000, ipv4Address(198, 51, 100, 8), 9999, {});
  send(40000, ipv4Address(1, 1, 1, 1), 53, {});  // DNS elsewhere is an ordinary flow
  ASSERT_EQ(host.opened.size(), 5u);
  for (std::size_t i = 0; i < host.opened.size(); ++i)
    for (std::size_t j = i + 1; j < host.opened.size(); ++j)
      EXPECT_NE(host.opened[i].id, host.opened[j].id);
}

TEST_F(udpFlowTest, aFlowEndsAfter90SecondsWithoutTrafficEitherWay) {
  send(40000, server, 9999, pattern(4));
  const udpFlowId first = host.opened.at(0).id;
  advance(89s);
  network.onUdpFromHost(first, pattern(4), now);  // traffic from the host keeps it
  advance(89s);
  send(40000, server, 9999, pattern(4));  // and so does traffic from the guest
  advance(89s);
  EXPECT_TRUE(host.closed.empty());
  advance(1s);
  EXPECT_EQ(host.closed, std::vector<udpFlowId>{first});
  EXPECT_EQ(network.counters().udpFlowsIdleClosed, 1u);
  datagramsToGuest();

  // Late host data for the ended flow goes nowhere; the next datagram opens a new flow.
  network.onUdpFromHost(first, pattern(4), now);
  EXPECT_TRUE(host.takeFrames().empty());
  send(40000, server, 9999, pattern(4));
  ASSERT_EQ(host.opened.size(), 2u);
  EXPECT_NE(host.opened[1].id, first);
  EXPECT_EQ(host.sent.back().id, host.opened[1].id);
}

TEST_F(udpFlowTest, aFailedHostSocketEndsTheFlow) {
  send(40000, server, 9999, pattern(4));
  const udpFlowId first = host.opened.at(0).id;
  network.onUdpFlowFailed(first);
  EXPECT_EQ(host.closed, std::vector<udpFlowId>{first});
  network.onUdpFlowFailed(first);  // reported twice: closed once
  EXPECT_EQ(host.closed.size(), 1u);
  send(40000, server, 9999, pattern(4));
  ASSERT_EQ(host.opened.size(), 2u);
  EXPECT_NE(host.opened[1].id, first);
}

TEST_F(udpFlowTest, broadcastLinkLocalAndThisNetworkAreNotCarried) {
  send(40000, ipv4Address(255, 255, 255, 255), 9, pattern(4));
  send(40000, ipv4Address(169, 254, 169, 254), 80, pattern(4));
  send(40000, ipv4Address(0, 0, 0, 0), 9, pattern(4));
  EXPECT_TRUE(host.opened.empty());
  EXPECT_TRUE(host.sent.empty());
  EXPECT_TRUE(host.takeFrames().empty());
  EXPECT_EQ(network.counters().udpRefusedDestination, 3u);
}

TEST_F(udpFlowTest, theFlowTableIsBoundedByEvictingTheLeastRecentlyUsed) {
  for (std::uint16_t i = 0; i < udpFlowTable::maxFlows; ++i) send(10000 + i, server, 9999, {});
  send(10000, server, 9999, {});  // the first flow is now the most recent
  EXPECT_TRUE(host.closed.empty());
  send(20000, server, 9999, {});
  ASSERT_EQ(host.closed.size(), 1u);
  EXPECT_EQ(host.closed[0], host.opened.at(1).id);
  EXPECT_EQ(network.counters().udpFlowsEvicted, 1u);
}

TEST_F(udpFlowTest, a60000ByteDatagramReachesTheGuestInFragments) {
  send(40000, server, 9999, pattern(4));
  const bytes payload = pattern(60000, 9);
  network.onUdpFromHost(host.opened.at(0).id, payload, now);
  auto fragments = takeIpv4();
  ASSERT_EQ(fragments.size(), 41u);  // 60008 bytes in 1480-byte pieces
  bytes joined;
  for (std::size_t i = 0; i < fragments.size(); ++i) {
    const auto& f = fragments[i];
    EXPECT_EQ(f.fragmentOffset, joined.size());
    EXPECT_EQ(f.fragmentOffset % 8, 0u);
    EXPECT_EQ(f.moreFragments, i + 1 < fragments.size());
    EXPECT_EQ(f.identification, fragments[0].identification);
    EXPECT_EQ(f.ttl, 64);
    EXPECT_LE(f.payload.size() + 20, 1500u);
    joined.insert(joined.end(), f.payload.begin(), f.payload.end());
  }
  auto datagram = decodeUdp(server, guestAddress, joined);
  ASSERT_TRUE(datagram);
  EXPECT_TRUE(datagram->checksumValid);
  EXPECT_EQ(datagram->payload, payload);
}

TEST_F(udpFlowTest, theLargestDatagramIsCarriedBothWays) {
  const bytes payload = pattern(65507, 5);
  ipv4Fields f;
  f.destination = server;
  f.identification = 77;
  for (const bytes& fragment :
       ipv4Fragments(f, udp(guestAddress, server, 40000, 9999, payload), 1480))
    fromGuest(ethernet(gatewayMac, guestMac, typeIpv4, fragment));
  ASSERT_EQ(host.sent.size(), 1u);
  EXPECT_EQ(host.sent[0].payload, payload);

  network.onUdpFromHost(host.opened.at(0).id, payload, now);
  EXPECT_EQ(takeIpv4().size(), 45u);
  network.onUdpFromHost(host.opened.at(0).id, pattern(65508), now);
  EXPECT_TRUE(host.takeFrames().empty());
}

TEST_F(udpFlowTest, malformedDatagramsAreDroppedButChecksumsAreNotJudged) {
  bytes good = udp(guestAddress, server, 40000, 9999, pattern(12));
  bytes badChecksum = good;
  badChecksum[6] ^= 0x55;
  bytes shortLength = good;
  shortLength[5] = 7;
  bytes longLength = good;
  longLength[5] = static_cast<std::uint8_t>(good.size() + 1);
  bytes truncated(good.begin(), good.begin() + 7);
  ipv4Fields f;
  f.destination = server;
  for (const bytes* datagram : {&badChecksum, &shortLength, &longLength, &truncated})
    fromGuest(ethernet(gatewayMac, guestMac, typeIpv4, ipv4(f, *datagram)));
  ASSERT_EQ(host.sent.size(), 1u);
  EXPECT_EQ(host.sent[0].payload, pattern(12));
  EXPECT_EQ(network.counters().udpMalformed, 3u);
}

}  // namespace
}  // namespace tamrinet::usernet::stack
