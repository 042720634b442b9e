// What the network offers port forwards besides TCP's active open: the guest's address as its
// DHCP server bound it, and UDP flows the host opens toward the guest.
#include <array>

#include "network_fixture.hpp"
#include "support/tcp_segments.hpp"

namespace tamrinet::usernet::stack {
namespace {

constexpr std::uint8_t discoverMessage = 1;
constexpr std::uint16_t guestUdpPort = 5353;

class forwardFlowsTest : public networkTest {
 protected:
  void discover(mac hardware) {
    ipv4Fields f;
    f.source = ipv4Address{};
    f.destination = ipv4Address(255, 255, 255, 255);
    fromGuest(ethernet(broadcastMac, hardware, typeIpv4,
                       ipv4(f, udp(f.source, f.destination, 68, 67,
                                   dhcpMessage(discoverMessage, hardware, 7)))));
    host.takeFrames();
  }
  // Any frame from hardware: the switch sees it last.
  void seen(mac hardware, ipv4Address address) {
    fromGuest(ethernet(broadcastMac, hardware, typeArp, arp(1, hardware, address, {}, gatewayAddress)));
    host.takeFrames();
  }

  std::optional<decodedUdp> datagramToGuest() {
    auto packets = takeIpv4();
    EXPECT_EQ(packets.size(), 1u);
    if (packets.size() != 1) return std::nullopt;
    EXPECT_EQ(packets[0].source, gatewayAddress);
    auto datagram = decodeUdp(packets[0].source, packets[0].destination, packets[0].payload);
    EXPECT_TRUE(datagram && datagram->checksumValid);
    return datagram;
  }
};

TEST_F(forwardFlowsTest, theGuestAddressIsTheBindingOfTheGuestSeenLast) {
  constexpr mac other{0x02, 0x00, 0x00, 0xAA, 0xBB, 0x02};
  EXPECT_FALSE(network.guestAddress()) << "nothing bound yet";
  seen(guestMac, guestAddress);
  EXPECT_FALSE(network.guestAddress()) << "seen, but without a lease";
  discover(guestMac);
  EXPECT_EQ(network.guestAddress(), guestAddress);
  discover(other);
  EXPECT_EQ(network.guestAddress(), ipv4Address(10, 77, 0, 3));
  seen(guestMac, guestAddress);
  EXPECT_EQ(network.guestAddress(), guestAddress);
  network.onGuestDisconnected();
  EXPECT_FALSE(network.guestAddress()) << "the guest has gone";
}

TEST_F(forwardFlowsTest, aFlowFromTheHostCarriesBothWaysWithoutAHostSocketOfItsOwn) {
  announceGuest();
  auto id = network.openUdpToGuest(guestAddress, guestUdpPort, now);
  ASSERT_TRUE(id);
  network.onUdpFromHost(*id, pattern(40, 1), now);
  auto datagram = datagramToGuest();
  ASSERT_TRUE(datagram);
  EXPECT_EQ(datagram->destinationPort, guestUdpPort);
  EXPECT_GE(datagram->sourcePort, 49152);
  EXPECT_EQ(datagram->payload, pattern(40, 1));

  fromGuest(guestUdpFrame(guestAddress, guestUdpPort, gatewayAddress, datagram->sourcePort,
                          pattern(50, 2)));
  ASSERT_EQ(host.sent.size(), 1u);
  EXPECT_EQ(host.sent[0].id, *id) << "the guest's answer belongs to the flow";
  EXPECT_EQ(host.sent[0].payload, pattern(50, 2));
  EXPECT_TRUE(host.opened.empty()) << "no host socket is opened for it";

  // A second peer of the host is a flow of its own, from another port.
  auto second = network.openUdpToGuest(guestAddress, guestUdpPort, now);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *id);
  network.onUdpFromHost(*second, pattern(3, 3), now);
  auto other = datagramToGuest();
  ASSERT_TRUE(other);
  EXPECT_NE(other->sourcePort, datagram->sourcePort);
}

TEST_F(forwardFlowsTest, aFlowFromTheHostEndsWhenIdleOrClosed) {
  announceGuest();
  auto idle = network.openUdpToGuest(guestAddress, guestUdpPort, now);
  auto closed = network.openUdpToGuest(guestAddress, guestUdpPort, now);
  ASSERT_TRUE(idle && closed);
  network.closeUdpFlow(*closed);
  ASSERT_EQ(host.closed.size(), 1u);
  EXPECT_EQ(host.closed[0], *closed);
  network.closeUdpFlow(*closed);
  EXPECT_EQ(host.closed.size(), 1u) << "closed once";

  advance(89s);
  network.onUdpFromHost(*idle, pattern(1), now);  // traffic keeps it
  advance(89s);
  EXPECT_EQ(host.closed.size(), 1u);
  advance(2s);
  ASSERT_EQ(host.closed.size(), 2u);
  EXPECT_EQ(host.closed[1], *idle);
}

// The guest's subnet leads to the gateway's services only; a toHost forward's port of 10.77.0.1
// is one of them for as long as it is given, and no other port becomes one.
TEST_F(forwardFlowsTest, aHostServicePortOfTheGatewayLeadsToTheHostAndNoOther) {
  announceGuest();
  std::uint16_t guestPort = 41000;
  // Whether a SYN to the port is handed to the host (rather than reset).
  auto reachesHost = [&](std::uint16_t port) {
    tcpFields syn;
    syn.sourcePort = ++guestPort;
    syn.destinationPort = port;
    syn.sequence = 1000;
    syn.flags = testsupport::tcpFlags::syn;
    const std::size_t connects = host.connects.size();
    fromGuest(guestTcpFrame(guestAddress, gatewayAddress, syn));
    host.takeFrames();
    if (host.connects.size() == connects) return false;
    EXPECT_EQ(host.sockets[host.connects.back().value].key,
              (tcpFlowKey{guestAddress, guestPort, gatewayAddress, port}));
    return true;
  };
  EXPECT_FALSE(reachesHost(3000));
  const std::array<std::uint16_t, 2> services{3000, 8443};
  network.setHostServicePorts(services);
  EXPECT_TRUE(reachesHost(3000));
  EXPECT_TRUE(reachesHost(8443));
  EXPECT_FALSE(reachesHost(3001));
  EXPECT_FALSE(reachesHost(80));
  network.setHostServicePorts({});
  EXPECT_FALSE(reachesHost(3000));
}

TEST_F(forwardFlowsTest, noFlowToAnAddressOutsideTheGuestNetwork) {
  EXPECT_FALSE(network.openUdpToGuest(gatewayAddress, guestUdpPort, now));
  EXPECT_FALSE(network.openUdpToGuest(ipv4Address(192, 0, 2, 1), guestUdpPort, now));
  EXPECT_FALSE(network.openUdpToGuest(guestAddress, 0, now));
}

}  // namespace
}  // namespace tamrinet::usernet::stack
