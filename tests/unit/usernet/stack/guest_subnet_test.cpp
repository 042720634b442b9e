// The guest's own subnet leads to the gateway's services only: TCP gets a reset, UDP is
// dropped, for every other address of it (10.77.0.1 on other ports included), unless private
// egress is allowed; destinations outside it are untouched.
#include "network_fixture.hpp"
#include "support/tcp_segments.hpp"

namespace tamrinet::usernet::stack {
namespace {

constexpr ipv4Address lanHost{10, 77, 0, 9};
constexpr ipv4Address subnetBroadcast{10, 77, 0, 255};
constexpr ipv4Address outside{198, 51, 100, 7};

struct destination {
  const char* name;
  ipv4Address address;
  std::uint16_t port;
  bool refusedByDefault;
};

const destination cases[] = {
    {"a host of the subnet", lanHost, 80, true},
    {"the gateway's address on another port", gatewayAddress, 22, true},
    {"a public address", outside, 80, false},
};

class guestSubnetTest : public networkTest {
 protected:
  void SetUp() override { announceGuest(); }
};

class allowedEgressTest : public guestSubnetTest {
 protected:
  allowedEgressTest() : permissive(host, networkOptions{true}) {}
  void SetUp() override {
    permissive.onGuestFrame(
        ethernet(broadcastMac, guestMac, typeArp, arp(1, guestMac, guestAddress, {}, gatewayAddress)),
        now);
    host.takeFrames();
  }
  virtualNetwork permissive;
};

bytes syn(ipv4Address to, std::uint16_t port) {
  tcpFields f;
  f.sourcePort = 40000;
  f.destinationPort = port;
  f.sequence = 0x20000000;
  f.flags = tcpFlags::syn;
  return guestTcpFrame(guestAddress, to, f);
}

TEST_F(guestSubnetTest, aConnectionToTheSubnetButItsServicesIsReset) {
  std::uint64_t refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.connects.clear();
    fromGuest(syn(c.address, c.port));
    network.poll(now);
    auto packets = takeIpv4();
    if (!c.refusedByDefault) {
      EXPECT_EQ(host.connects.size(), 1u);
      EXPECT_TRUE(packets.empty()) << "the handshake waits for the host";
      continue;
    }
    EXPECT_TRUE(host.connects.empty()) << "no host connection";
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].source, c.address);
    auto reset = decodeTcp(packets[0].source, packets[0].destination, packets[0].payload);
    ASSERT_TRUE(reset);
    EXPECT_TRUE(reset->has(tcpFlags::rst) && reset->has(tcpFlags::ack));
    EXPECT_EQ(reset->acknowledgment, 0x20000001u);
    EXPECT_EQ(reset->sourcePort, c.port);
    EXPECT_EQ(network.counters().tcpGuestSubnetRefused, ++refused);
  }
  // DNS over TCP on the gateway is a service of the subnet: accepted, no reset, no host.
  host.connects.clear();
  fromGuest(syn(gatewayAddress, 53));
  network.poll(now);
  auto packets = takeIpv4();
  ASSERT_EQ(packets.size(), 1u);
  auto answer = decodeTcp(packets[0].source, packets[0].destination, packets[0].payload);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->has(tcpFlags::syn) && answer->has(tcpFlags::ack));
  EXPECT_TRUE(host.connects.empty());
}

TEST_F(guestSubnetTest, aDatagramToTheSubnetButItsServicesIsDropped) {
  std::uint64_t refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.opened.clear();
    fromGuest(guestUdpFrame(guestAddress, 40000, c.address, c.port, bytes{1, 2, 3}));
    EXPECT_EQ(host.opened.size(), c.refusedByDefault ? 0u : 1u);
    if (c.refusedByDefault) {
      EXPECT_EQ(network.counters().udpGuestSubnetRefused, ++refused);
    }
  }
  host.opened.clear();
  fromGuest(guestUdpFrame(guestAddress, 40000, subnetBroadcast, 9, bytes{1}));
  EXPECT_TRUE(host.opened.empty());
  EXPECT_EQ(network.counters().udpGuestSubnetRefused, ++refused);
  EXPECT_TRUE(host.takeFrames().empty()) << "dropped without an answer";
}

TEST_F(allowedEgressTest, withPrivateEgressTheSubnetIsCarriedLikeAnyDestination) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.connects.clear();
    host.opened.clear();
    permissive.onGuestFrame(syn(c.address, c.port), now);
    permissive.poll(now);
    EXPECT_EQ(host.connects.size(), 1u);
    permissive.onGuestFrame(guestUdpFrame(guestAddress, 40001, c.address, c.port, bytes{1}), now);
    EXPECT_EQ(host.opened.size(), 1u);
  }
  EXPECT_EQ(permissive.counters().tcpGuestSubnetRefused, 0u);
  EXPECT_EQ(permissive.counters().udpGuestSubnetRefused, 0u);
}

}  // namespace
}  // namespace tamrinet::usernet::stack
