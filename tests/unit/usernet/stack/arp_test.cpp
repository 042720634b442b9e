/*
 * Feeds raw guest frames into the network and checks what it sends back and what it counts. The
 * first tests send ARP packets directly; the later ones open a UDP flow from a guest address that
 * ARP has not seen, so datagrams from the host are held until the guest's hardware address is
 * known. Taking frames empties the host's list, so each check sees only what was sent since the
 * last one. The clock is moved with advance, which makes the retry times exact.
 */
#include "network_fixture.hpp"

namespace tamrinet::usernet::stack {
namespace {

using arpTest = networkTest;

// Used as the source of IPv4 traffic first and in ARP only when a test makes the guest answer or
// announce itself.
constexpr ipv4Address unannounced{10, 77, 0, 9};
constexpr ipv4Address remote{192, 0, 2, 1};

TEST_F(arpTest, answersRequestsForTheGatewayAddress) {
  fromGuest(ethernet(broadcastMac, guestMac, typeArp,
                     arp(1, guestMac, guestAddress, {}, gatewayAddress)));
  auto frames = host.takeFrames();
  ASSERT_EQ(frames.size(), 1u);
  // An Ethernet header of 14 bytes and an ARP packet of 28 make 42, so 18 bytes of padding are
  // added.
  EXPECT_EQ(frames[0].size(), 60u) << "padded to the Ethernet minimum";
  auto eth = decodeEthernet(frames[0]);
  EXPECT_EQ(eth->destination, guestMac);
  EXPECT_EQ(eth->source, gatewayMac);
  EXPECT_EQ(eth->type, typeArp);
  auto reply = decodeArp(eth->payload);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->operation, 2);
  EXPECT_EQ(reply->senderMac, gatewayMac);
  EXPECT_EQ(reply->senderIp, gatewayAddress);
  EXPECT_EQ(reply->targetMac, guestMac);
  EXPECT_EQ(reply->targetIp, guestAddress);
}

TEST_F(arpTest, requestsForAnyOtherAddressGetNoAnswer) {
  // Neighbours in the guest's subnet, its broadcast address, an outside host, the unspecified
  // address and loopback: the gateway answers for none of them.
  const ipv4Address targets[] = {{10, 77, 0, 2}, {10, 77, 0, 254}, {10, 77, 0, 255},
                                 {8, 8, 8, 8},   {0, 0, 0, 0},     {127, 0, 0, 1}};
  for (auto target : targets)
    fromGuest(ethernet(broadcastMac, guestMac, typeArp,
                       arp(1, guestMac, ipv4Address(10, 77, 0, 3), {}, target)));
  EXPECT_TRUE(host.takeFrames().empty());
  EXPECT_EQ(network.counters().arpRepliesSent, 0u);
}

TEST_F(arpTest, malformedPacketsAreDroppedAndCounted) {
  bytes valid = arp(1, guestMac, guestAddress, {}, gatewayAddress);
  struct variant {
    const char* name;
    bytes packet;
  };
  // A complete packet has 28 bytes, so 27 is the longest that is still too short.
  std::vector<variant> variants = {
      {"27 bytes", bytes(valid.begin(), valid.begin() + 27)},
      {"empty", {}},
  };
  // From here each variant differs from the valid request in a single byte, so only the changed
  // field can cause the drop. Byte 1 is the low half of the hardware type, byte 7 that of the
  // operation.
  bytes hardware6 = valid;
  hardware6[1] = 6;
  variants.push_back({"token ring", hardware6});
  bytes operation3 = valid;
  operation3[7] = 3;  // RARP request
  variants.push_back({"operation 3", operation3});
  for (const auto& v : variants) {
    fromGuest(ethernet(broadcastMac, guestMac, typeArp, v.packet));
    EXPECT_TRUE(host.takeFrames().empty()) << v.name;
  }
  // One count for each variant, the empty packet included.
  EXPECT_EQ(network.counters().arpMalformed, variants.size());
}

// The guest at `unannounced` sends through a UDP flow; the host's answers must wait for ARP.
class arpResolutionTest : public arpTest {
 protected:
  void SetUp() override {
    // Sending IPv4 does not teach the network the sender's hardware address, which is why the
    // first answer from the host still triggers a request.
    fromGuest(guestUdpFrame(unannounced, 4000, remote, 9, pattern(4)));
    ASSERT_EQ(host.opened.size(), 1u);
    flow = host.opened[0].id;
  }

  // The seed varies the payload, so that a test can tell which datagram came out and in what
  // order.
  void answerFromHost(std::uint8_t seed) { network.onUdpFromHost(flow, pattern(8, seed), now); }

  // Checks that exactly one ARP request for `unannounced` was sent, and takes it.
  void expectOneRequest() {
    auto frames = host.takeFrames();
    // Also fails if a held datagram left together with the request.
    ASSERT_EQ(frames.size(), 1u);
    auto eth = decodeEthernet(frames[0]);
    EXPECT_EQ(eth->destination, broadcastMac);
    EXPECT_EQ(eth->type, typeArp);
    auto request = decodeArp(eth->payload);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->operation, 1);
    EXPECT_EQ(request->senderMac, gatewayMac);
    EXPECT_EQ(request->senderIp, gatewayAddress);
    EXPECT_EQ(request->targetIp, unannounced);
  }

  void guestReplies() {
    fromGuest(ethernet(gatewayMac, guestMac, typeArp,
                       arp(2, guestMac, unannounced, gatewayMac, gatewayAddress)));
  }

  udpFlowId flow;
};

TEST_F(arpResolutionTest, packetsWaitForTheAnswerAndLeaveInOrder) {
  answerFromHost(1);
  answerFromHost(2);
  // Two datagrams, one request: the second joins the queue of the address already being asked for.
  expectOneRequest();
  guestReplies();
  auto packets = takeIpv4();
  ASSERT_EQ(packets.size(), 2u);
  for (std::uint8_t i = 0; i < 2; ++i) {
    EXPECT_EQ(packets[i].destination, unannounced);
    auto datagram = decodeUdp(packets[i].source, packets[i].destination, packets[i].payload);
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->payload, pattern(8, static_cast<std::uint8_t>(i + 1)));
  }
  // Known now: no further request.
  answerFromHost(3);
  EXPECT_EQ(takeIpv4().size(), 1u);
}

TEST_F(arpResolutionTest, asksThreeTimesASecondApartThenDrops) {
  answerFromHost(1);
  expectOneRequest();
  // The first request went out at 0, the next follow at 1000 and 2000 ms. One millisecond before
  // the second is due nothing may be sent.
  advance(999ms);
  EXPECT_TRUE(host.takeFrames().empty());
  advance(1ms);
  expectOneRequest();
  advance(1s);
  expectOneRequest();
  // Passes the 3000 ms mark, where the third request has gone unanswered for a second and the held
  // datagram is dropped.
  advance(10s);
  EXPECT_TRUE(host.takeFrames().empty());
  EXPECT_EQ(network.counters().arpQueueDropped, 1u);
  EXPECT_FALSE(network.nextDeadline() && *network.nextDeadline() < now + 60s)
      << "only the flow's idle end should remain";

  // A late answer releases nothing; the next packet is sent at once.
  guestReplies();
  EXPECT_TRUE(host.takeFrames().empty());
  // The late answer was still learned, so this datagram needs no new request.
  answerFromHost(2);
  EXPECT_EQ(takeIpv4().size(), 1u);
}

TEST_F(arpResolutionTest, theWaitingQueueIsBounded) {
  // The queue holds eight: seeds 0 to 7 stay, 8 and 9 are dropped on arrival. The newest are lost,
  // not the oldest.
  for (std::uint8_t i = 0; i < 10; ++i) answerFromHost(i);
  expectOneRequest();
  EXPECT_EQ(network.counters().arpQueueDropped, 2u);
  guestReplies();
  auto packets = takeIpv4();
  ASSERT_EQ(packets.size(), 8u);
  // The first eight were kept.
  auto last = decodeUdp(packets[7].source, packets[7].destination, packets[7].payload);
  EXPECT_EQ(last->payload, pattern(8, 7));
}

TEST_F(arpResolutionTest, aGratuitousAnnouncementAlsoResolves) {
  answerFromHost(1);
  expectOneRequest();
  // An ARP request, not a reply, whose sender and target are the same address. It is not meant for
  // the gateway, yet its sender is learned and the held datagram leaves.
  fromGuest(ethernet(broadcastMac, guestMac, typeArp,
                     arp(1, guestMac, unannounced, {}, unannounced)));
  EXPECT_EQ(takeIpv4().size(), 1u);
}

}  // namespace
}  // namespace tamrinet::usernet::stack
