// DHCP and DNS as the network routes them to the real servers: which datagrams reach them, and
// where their answers go.
#include "network_fixture.hpp"
#include "usernet/stack/dns_lookups.hpp"

namespace tamrinet::usernet::stack {
namespace {

constexpr std::uint8_t dhcpDiscover = 1, dhcpOffer = 2, dhcpRequest = 3, dhcpAck = 5,
                       dhcpInform = 8;

struct dhcpAnswer {
  ipv4Address yourAddress;
  std::uint8_t messageType = 0;
};

std::optional<dhcpAnswer> readDhcp(const bytes& message) {
  if (message.size() < 241) return std::nullopt;
  dhcpAnswer answer;
  answer.yourAddress = ipv4Address(message[16], message[17], message[18], message[19]);
  for (std::size_t i = 240; i + 1 < message.size() && message[i] != 255;) {
    if (message[i] == 0) {
      ++i;
      continue;
    }
    if (message[i] == 53 && i + 2 < message.size()) answer.messageType = message[i + 2];
    i += 2 + message[i + 1];
  }
  return answer;
}

class serviceDispatchTest : public networkTest {
 protected:
  void dhcp(const bytes& message, mac hardware = guestMac, ipv4Address source = {},
            ipv4Address destination = ipv4Address(255, 255, 255, 255)) {
    mac destinationMac = destination.isBroadcast() ? broadcastMac : gatewayMac;
    ipv4Fields f;
    f.source = source;
    f.destination = destination;
    fromGuest(ethernet(destinationMac, hardware, typeIpv4, ipv4(f, udp(source, destination, 68, 67, message))));
  }

  // The one DHCP answer sent since the last call, checked for its addressing.
  std::optional<dhcpAnswer> takeDhcpAnswer(mac destinationMac, ipv4Address destination) {
    auto packets = takeIpv4(destinationMac);
    EXPECT_EQ(packets.size(), 1u);
    if (packets.size() != 1) return std::nullopt;
    EXPECT_EQ(packets[0].source, gatewayAddress);
    EXPECT_EQ(packets[0].destination, destination);
    auto datagram = decodeUdp(packets[0].source, packets[0].destination, packets[0].payload);
    EXPECT_TRUE(datagram && datagram->checksumValid);
    if (!datagram) return std::nullopt;
    EXPECT_EQ(datagram->sourcePort, 67);
    EXPECT_EQ(datagram->destinationPort, 68);
    return readDhcp(datagram->payload);
  }

  void dnsQueryFromGuest(std::uint16_t id, const std::string& name, std::uint16_t type,
                         std::uint16_t port = 5353) {
    fromGuest(guestUdpFrame(guestAddress, port, gatewayAddress, 53, dnsQuery(id, name, type)));
  }

  // The DNS responses sent since the last call, checked for their addressing.
  std::vector<bytes> takeDnsResponses(std::uint16_t port = 5353) {
    std::vector<bytes> responses;
    for (const auto& packet : takeIpv4()) {
      EXPECT_EQ(packet.source, gatewayAddress);
      auto datagram = decodeUdp(packet.source, packet.destination, packet.payload);
      EXPECT_TRUE(datagram && datagram->checksumValid);
      if (!datagram) continue;
      EXPECT_EQ(datagram->sourcePort, 53);
      EXPECT_EQ(datagram->destinationPort, port);
      responses.push_back(datagram->payload);
    }
    return responses;
  }
};

TEST_F(serviceDispatchTest, aDiscoverFromNowhereIsOfferedTheFirstAddressByBroadcast) {
  dhcp(dhcpMessage(dhcpDiscover, guestMac, 0x1111));
  auto offer = takeDhcpAnswer(broadcastMac, ipv4Address(255, 255, 255, 255));
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->messageType, dhcpOffer);
  EXPECT_EQ(offer->yourAddress, ipv4Address(10, 77, 0, 2));

  const mac second{0x02, 0, 0, 0, 0, 0x77};
  dhcp(dhcpMessage(dhcpRequest, second, 0x2222, ipv4Address(10, 77, 0, 9)), second);
  auto ack = takeDhcpAnswer(broadcastMac, ipv4Address(255, 255, 255, 255));
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->messageType, dhcpAck);
  EXPECT_EQ(ack->yourAddress, ipv4Address(10, 77, 0, 3));
  EXPECT_EQ(network.counters().dhcpRequests, 2u);
}

TEST_F(serviceDispatchTest, aRenewalIsAnsweredByUnicastAfterAddressResolution) {
  dhcp(dhcpMessage(dhcpDiscover, guestMac, 1));
  host.takeFrames();
  // Renewing: from the bound address, to port 67 of the gateway.
  dhcp(dhcpMessage(dhcpRequest, guestMac, 2), guestMac, guestAddress, gatewayAddress);
  auto frames = host.takeFrames();
  ASSERT_EQ(frames.size(), 1u);
  auto request = decodeArp(decodeEthernet(frames[0])->payload);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->targetIp, guestAddress);

  fromGuest(ethernet(gatewayMac, guestMac, typeArp,
                     arp(2, guestMac, guestAddress, gatewayMac, gatewayAddress)));
  auto ack = takeDhcpAnswer(guestMac, guestAddress);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->messageType, dhcpAck);
  EXPECT_EQ(ack->yourAddress, guestAddress);
}

TEST_F(serviceDispatchTest, anUnansweredMessageTypeBecomesAnErrorLine) {
  dhcp(dhcpMessage(dhcpInform, guestMac, 3));
  EXPECT_TRUE(host.takeFrames().empty());
  ASSERT_EQ(host.diagnostics.size(), 1u);
  EXPECT_EQ(host.diagnostics[0].level, diagnosticLevel::error);
  EXPECT_NE(host.diagnostics[0].message.find("INFORM"), std::string::npos)
      << host.diagnostics[0].message;
}

TEST_F(serviceDispatchTest, malformedServiceMessagesAreIgnored) {
  announceGuest();
  bytes discover = dhcpMessage(dhcpDiscover, guestMac, 4);
  dhcp(bytes(discover.begin(), discover.begin() + 100));  // cut inside the fixed header
  bytes query = dnsQuery(5, "example.test", dnsType::A);
  fromGuest(guestUdpFrame(guestAddress, 5353, gatewayAddress, 53,
                          bytes(query.begin(), query.begin() + 11)));  // cut inside the header
  fromGuest(guestUdpFrame(guestAddress, 5353, gatewayAddress, 53, {}));
  EXPECT_TRUE(host.takeFrames().empty());
  EXPECT_TRUE(host.lookups.empty());
  EXPECT_TRUE(host.opened.empty()) << "service ports are never carried to the host";
  EXPECT_EQ(network.counters().dhcpRequests, 1u);
  EXPECT_EQ(network.counters().dnsQueries, 2u);
}

TEST_F(serviceDispatchTest, aQueryAnsweredAtOnceNeedsNoLookup) {
  announceGuest();
  dnsQueryFromGuest(0xA1, "example.test", dnsType::AAAA);
  EXPECT_TRUE(host.lookups.empty());
  auto responses = takeDnsResponses();
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0][0], 0x00);
  EXPECT_EQ(responses[0][1], 0xA1);
  EXPECT_EQ(responses[0][3] & 0x0F, 0) << "response code 0";
}

TEST_F(serviceDispatchTest, aLookupIsResolvedByTheHostAndAnsweredToTheAskingPort) {
  announceGuest();
  dnsQueryFromGuest(0xB2, "example.test", dnsType::A, 40001);
  ASSERT_EQ(host.lookups.size(), 1u);
  EXPECT_EQ(host.lookups[0].lookup.name, "example.test");
  EXPECT_EQ(host.lookups[0].lookup.type, dnsType::A);
  EXPECT_TRUE(host.takeFrames().empty());

  dnsLookupResult result;
  result.records.push_back({dnsType::A, ipv4Address(192, 0, 2, 5)});
  network.onResolved(host.lookups[0].id, result, now);
  auto responses = takeDnsResponses(40001);
  ASSERT_EQ(responses.size(), 1u);
  const bytes& r = responses[0];
  EXPECT_EQ(r[1], 0xB2);
  EXPECT_EQ(r[7], 1) << "one answer";
  EXPECT_EQ(bytes(r.end() - 4, r.end()), (bytes{192, 0, 2, 5}));

  // An answer that comes twice is used once.
  network.onResolved(host.lookups[0].id, result, now);
  EXPECT_TRUE(host.takeFrames().empty());
  EXPECT_EQ(network.counters().dnsUnknownLookup, 1u);
}

TEST_F(serviceDispatchTest, pendingLookupsAreBoundedInNumberAndTime) {
  announceGuest();
  for (std::size_t i = 0; i <= dnsLookupTable::maxPending; ++i)
    dnsQueryFromGuest(static_cast<std::uint16_t>(i), "flood.test", dnsType::A);
  EXPECT_EQ(host.lookups.size(), dnsLookupTable::maxPending);
  EXPECT_EQ(network.counters().dnsLookupsDropped, 1u);

  // One answered makes room for one more.
  network.onResolved(host.lookups[0].id, dnsLookupResult{true, {}}, now);
  EXPECT_EQ(takeDnsResponses().size(), 1u);
  dnsQueryFromGuest(999, "flood.test", dnsType::A);
  EXPECT_EQ(host.lookups.size(), dnsLookupTable::maxPending + 1);

  // Lookups the resolver never answers are forgotten; a late answer goes nowhere.
  advance(dnsLookupTable::timeout);
  EXPECT_EQ(network.counters().dnsLookupsTimedOut, dnsLookupTable::maxPending);
  network.onResolved(host.lookups[1].id, dnsLookupResult{true, {}}, now);
  EXPECT_TRUE(host.takeFrames().empty());
  dnsQueryFromGuest(1000, "again.test", dnsType::A);
  EXPECT_EQ(host.lookups.size(), dnsLookupTable::maxPending + 2);
}

TEST_F(serviceDispatchTest, aLookupTheHostHasNoRoomForTakesNoPlaceInTheTable) {
  announceGuest();
  host.refuseLookups = true;
  for (std::size_t i = 0; i <= dnsLookupTable::maxPending; ++i)
    dnsQueryFromGuest(static_cast<std::uint16_t>(i), "refused.test", dnsType::A);
  EXPECT_TRUE(host.lookups.empty());
  EXPECT_TRUE(host.takeFrames().empty()) << "dropped, not answered";
  EXPECT_EQ(network.counters().dnsLookupsDropped, dnsLookupTable::maxPending + 1);
  advance(dnsLookupTable::timeout);
  EXPECT_EQ(network.counters().dnsLookupsTimedOut, 0u) << "nothing was left pending";

  // Once the host has room again the table takes queries at once.
  host.refuseLookups = false;
  dnsQueryFromGuest(7, "later.test", dnsType::A);
  ASSERT_EQ(host.lookups.size(), 1u);
  network.onResolved(host.lookups[0].id, dnsLookupResult{true, {}}, now);
  EXPECT_EQ(takeDnsResponses().size(), 1u);
}

}  // namespace
}  // namespace tamrinet::usernet::stack
