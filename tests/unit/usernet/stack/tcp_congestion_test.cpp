// Congestion control toward the guest as numbers: what the gateway may have in flight after each
// ACK, read from the bytes it sends while the host has plenty waiting. Segments of 1000 bytes
// (the guest's MSS), no SACK and no timestamps, so that every figure is a count of segments:
// the initial window of ten, slow start's growth of at most two segments per ACK (RFC 3465),
// the halved flight after three duplicate ACKs (RFC 5681), the full acknowledgment that ends
// recovery at exactly `recover` (RFC 6582), and the ACKs that are not duplicates: a window
// update, and an acknowledgment older than snd.una.
#include "tcp_fixture.hpp"

namespace tamrinet::usernet::stack {
namespace {

constexpr std::uint32_t segmentBytes = 1000;

synOptions congestionSyn() {
  synOptions o = plainSyn();
  o.mss = segmentBytes;
  o.windowScale = 7;  // a window far larger than anything in flight here
  return o;
}

class tcpCongestionTest : public tcpTest {
 protected:
  void SetUp() override {
    tcpTest::SetUp();
    g = establishedConnection(congestionSyn());
    hostSends(g, pattern(creditOf(g)));  // more than any test here lets out
    ASSERT_GE(creditOf(g) + hostSent[g.id.value], 40 * segmentBytes);
  }

  // The flush point; the payload bytes it sent, new and again, in segments of segmentBytes.
  std::uint32_t flushed() {
    std::uint32_t bytes = 0;
    for (const auto& s : segmentsToGuest()) {
      EXPECT_LE(s.payload.size(), segmentBytes);
      if (s.sequence - g.gatewaySeq(0) < highest) resent.push_back((s.sequence - g.gatewaySeq(0)) / segmentBytes);
      highest = std::max<std::uint32_t>(highest, s.sequence - g.gatewaySeq(0) + static_cast<std::uint32_t>(s.payload.size()));
      bytes += static_cast<std::uint32_t>(s.payload.size());
    }
    return bytes;
  }
  // The guest acknowledges the first n segments, and what the gateway sends after it.
  std::uint32_t ackSegments(std::uint32_t n) {
    acknowledge(g, g.gatewaySeq(n * segmentBytes));
    return flushed();
  }
  // The guest's window field changes on an ACK of the first n segments.
  std::uint32_t windowUpdate(std::uint32_t n, std::uint16_t window) {
    g.window = window;
    return ackSegments(n);
  }

  guestEnd g;
  std::uint32_t highest = 0;         // one past the furthest byte sent
  std::vector<std::uint32_t> resent;  // segmentBytes numbers sent a second time
};

TEST_F(tcpCongestionTest, slowStartGrowsByAtMostTwoSegmentsAnAck) {
  EXPECT_EQ(flushed(), 10 * segmentBytes) << "the initial window";
  EXPECT_EQ(ackSegments(1), 2 * segmentBytes) << "one segmentBytes acknowledged: the window grows by one";
  // A stretch ACK of four segments grows the window by two only: 13 segments, 7 in flight.
  EXPECT_EQ(ackSegments(5), 6 * segmentBytes);
  EXPECT_EQ(ackSegments(7), 4 * segmentBytes) << "two segments acknowledged: the window grows by two";
  EXPECT_TRUE(resent.empty());
}

TEST_F(tcpCongestionTest, lossHalvesTheFlightAndRecoveryEndsAtExactlyRecover) {
  ASSERT_EQ(flushed(), 10 * segmentBytes);
  // Segment 0 is lost; the next three arrive and are answered by duplicates of the first ACK.
  EXPECT_EQ(ackSegments(0), 0u);
  EXPECT_EQ(ackSegments(0), 0u);
  EXPECT_EQ(ackSegments(0), segmentBytes) << "the third duplicate: segmentBytes 0 again, nothing new";
  EXPECT_EQ(resent, std::vector<std::uint32_t>{0});
  EXPECT_EQ(network.counters().tcpFastRetransmits, 1u);
  // ssthresh is half of the ten in flight, the window five plus the three that left: eight,
  // with ten still unacknowledged, so the next duplicates send nothing until the window passes
  // the flight. The fourth to sixth duplicate inflate it to 11: one new segmentBytes.
  EXPECT_EQ(ackSegments(0), 0u);
  EXPECT_EQ(ackSegments(0), 0u);
  EXPECT_EQ(ackSegments(0), segmentBytes);
  // recover is the end of segmentBytes 9, all that was sent before recovery. A partial ACK below it
  // would send the next segmentBytes again; the ACK of exactly recover ends recovery instead: the
  // window is ssthresh, five segments, with one (segmentBytes 10) in flight.
  EXPECT_EQ(ackSegments(10), 4 * segmentBytes);
  EXPECT_EQ(resent, std::vector<std::uint32_t>{0}) << "nothing resent after recovery ended";
  // Congestion avoidance now: an ACK of one segmentBytes adds a fifth of one, which lets one new
  // segmentBytes out (slow start would add a whole one: two).
  EXPECT_EQ(ackSegments(11), segmentBytes);
  EXPECT_EQ(network.counters().tcpRetransmitTimeouts, 0u);
}

TEST_F(tcpCongestionTest, aWindowUpdateIsNotADuplicateAck) {
  ASSERT_EQ(flushed(), 10 * segmentBytes);
  // The same acknowledgment three times, each with another window: updates, not duplicates.
  for (std::uint16_t window : {400, 450, 500}) {
    EXPECT_EQ(windowUpdate(0, window), 0u) << "the congestion window is full";
  }
  EXPECT_EQ(network.counters().tcpDuplicateAcks, 0u);
  EXPECT_EQ(network.counters().tcpFastRetransmits, 0u);
  EXPECT_TRUE(resent.empty());
  // The same three with the window unchanged are duplicates: the third resends segmentBytes 0.
  for (int i = 0; i < 3; ++i) ackSegments(0);
  EXPECT_EQ(network.counters().tcpDuplicateAcks, 3u);
  EXPECT_EQ(resent, std::vector<std::uint32_t>{0});
}

TEST_F(tcpCongestionTest, anAcknowledgmentOlderThanSndUnaIsIgnored) {
  ASSERT_EQ(flushed(), 10 * segmentBytes);
  ASSERT_EQ(ackSegments(4), 6 * segmentBytes);  // slow start: 12 segments, 6 in flight
  // Reordered ACKs from before: they move nothing and count as nothing.
  for (std::uint32_t old : {1u, 2u, 3u, 3u}) {
    EXPECT_EQ(ackSegments(old), 0u) << "an old ACK of " << old << " segments";
  }
  EXPECT_EQ(network.counters().tcpDuplicateAcks, 0u);
  EXPECT_EQ(network.counters().tcpFastRetransmits, 0u);
  EXPECT_TRUE(resent.empty());
  // The window is as the last new ACK left it: one more segmentBytes acknowledged, two go out.
  EXPECT_EQ(ackSegments(5), 2 * segmentBytes);
}

}  // namespace
}  // namespace tamrinet::usernet::stack
