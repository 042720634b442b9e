#include "network_fixture.hpp"

namespace tamrinet::usernet::stack {
namespace {

constexpr mac otherGuestMac{0x02, 0x00, 0x00, 0xAA, 0xBB, 0x02};

using switchTest = networkTest;

TEST_F(switchTest, aFrameToTheGuestsOwnAddressComesBackUnchanged) {
  bytes frame = ethernet(guestMac, guestMac, 0x88B5, pattern(50));
  fromGuest(frame);
  auto frames = host.takeFrames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], frame);

  // A second address learned on the same connection is reachable from the first.
  fromGuest(ethernet(broadcastMac, otherGuestMac, 0x88B5, {}));
  frame = ethernet(otherGuestMac, guestMac, 0x88B5, pattern(20));
  fromGuest(frame);
  frames = host.takeFrames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], frame);
}

TEST_F(switchTest, framesToUnknownOrGroupAddressesAreDropped) {
  announceGuest();
  const mac destinations[] = {
      {0x02, 0x11, 0x22, 0x33, 0x44, 0x55},  // unicast, never seen
      {0x01, 0x00, 0x5E, 0x00, 0x00, 0xFB},  // IPv4 multicast
      {0x33, 0x33, 0x00, 0x00, 0x00, 0x01},  // IPv6 multicast
  };
  for (const mac& destination : destinations) {
    // An ARP request for the gateway would be answered if it reached the gateway.
    fromGuest(ethernet(destination, guestMac, typeArp,
                       arp(1, guestMac, guestAddress, {}, gatewayAddress)));
  }
  EXPECT_TRUE(host.takeFrames().empty());
  EXPECT_EQ(network.counters().ethernetUnknownDestination, 3u);
}

TEST_F(switchTest, broadcastsReachTheGatewayButAreNotEchoed) {
  fromGuest(ethernet(broadcastMac, guestMac, typeArp,
                     arp(1, guestMac, guestAddress, {}, gatewayAddress)));
  auto frames = host.takeFrames();
  ASSERT_EQ(frames.size(), 1u);  // the ARP reply only
  EXPECT_EQ(decodeEthernet(frames[0])->type, typeArp);
  EXPECT_EQ(network.counters().framesEchoedToGuest, 0u);
}

TEST_F(switchTest, anEchoLargerThanTheMtuIsDropped) {
  fromGuest(ethernet(guestMac, guestMac, 0x88B5, pattern(1501)));
  EXPECT_TRUE(host.takeFrames().empty());
  EXPECT_EQ(network.counters().ethernetOversizeEcho, 1u);
  fromGuest(ethernet(guestMac, guestMac, 0x88B5, pattern(1500)));
  EXPECT_EQ(host.takeFrames().size(), 1u);
}

TEST_F(switchTest, theLearnedSetIsBoundedAndForgetsTheLeastRecentlySeen) {
  auto nthMac = [](int i) { return mac{0x02, 0, 0, 0, 1, static_cast<std::uint8_t>(i)}; };
  for (int i = 0; i < 17; ++i) fromGuest(ethernet(broadcastMac, nthMac(i), 0x88B5, {}));
  fromGuest(ethernet(nthMac(0), nthMac(16), 0x88B5, {}));
  EXPECT_TRUE(host.takeFrames().empty()) << "the first address should have been forgotten";
  fromGuest(ethernet(nthMac(1), nthMac(16), 0x88B5, {}));
  EXPECT_EQ(host.takeFrames().size(), 1u);
}

TEST_F(switchTest, groupAndGatewaySourcesAreNotLearned) {
  const mac group{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
  fromGuest(ethernet(broadcastMac, group, 0x88B5, {}));
  fromGuest(ethernet(broadcastMac, gatewayMac, 0x88B5, {}));
  // With nothing learned, even the gateway's broadcasts reach no one: an ARP request of its own
  // (for a UDP reply to an unknown address) is dropped.
  fromGuest(guestUdpFrame(ipv4Address(10, 77, 0, 9), 4000, ipv4Address(192, 0, 2, 1), 9,
                          pattern(4), gatewayMac));
  ASSERT_EQ(host.opened.size(), 1u);
  network.onUdpFromHost(host.opened[0].id, pattern(4), now);
  EXPECT_TRUE(host.takeFrames().empty());
  EXPECT_EQ(network.counters().framesUndeliverable, 1u);
}

TEST_F(switchTest, disconnectingForgetsTheGuest) {
  announceGuest();
  fromGuest(guestUdpFrame(guestAddress, 5353, gatewayAddress, 53,
                          dnsQuery(7, "example.test", 1)));
  ASSERT_EQ(host.lookups.size(), 1u);
  network.onGuestDisconnected();
  network.onResolved(host.lookups[0].id, dnsLookupResult{}, now);
  EXPECT_TRUE(host.takeFrames().empty());
  EXPECT_EQ(network.counters().framesUndeliverable, 1u);
}

TEST_F(switchTest, theGatewayUnderstandsOnlyIpv4AndArp) {
  announceGuest();
  const std::uint16_t types[] = {0x86DD /* IPv6 */, 0x8100 /* VLAN tag */, 0x88CC /* LLDP */,
                                 0x0842 /* wake-on-LAN */};
  for (std::uint16_t type : types) {
    // An ARP request for the gateway inside: only its EtherType keeps it from an answer.
    fromGuest(ethernet(gatewayMac, guestMac, type,
                       arp(1, guestMac, guestAddress, {}, gatewayAddress)));
  }
  EXPECT_TRUE(host.takeFrames().empty());
  EXPECT_EQ(network.counters().ethernetUnknownType, 4u);

  fromGuest(bytes(13, 0xFF));
  EXPECT_EQ(network.counters().ethernetTruncated, 1u);
  EXPECT_TRUE(host.takeFrames().empty());
}

}  // namespace
}  // namespace tamrinet::usernet::stack
