// Loss recovery toward the guest: the retransmission timer of RFC 6298 (back-off, Karn's rule,
// the 200 ms floor), fast retransmit after three duplicate ACKs with NewReno's partial ACKs,
// and SACK recovery that resends exactly the holes.
#include <deque>
#include <set>

#include "tcp_fixture.hpp"

namespace tamrinet::usernet::stack {
namespace {

using testsupport::tcpFlags::ack;
using testsupport::tcpFlags::fin;

class tcpRecoveryTest : public tcpTest {
 protected:
  // Advances in steps of 1 ms until the gateway sends something (at most `limit`); how long
  // that took, and what it sent.
  std::pair<std::chrono::milliseconds, std::vector<decodedTcp>> waitForSegments(
      std::chrono::milliseconds limit) {
    for (std::chrono::milliseconds waited{0}; waited < limit;) {
      advance(1ms);
      ++waited;
      auto segments = takeSegments();
      if (!segments.empty()) return {waited, segments};
    }
    return {limit, {}};
  }

  // The host sends `size` bytes; the gateway sends them at once. Returns their first offset.
  std::uint32_t sendFromHost(guestEnd& g, std::size_t size) {
    const std::uint32_t offset = hostOffset;
    hostSends(g, pattern(size, static_cast<std::uint8_t>(offset)));
    hostOffset += static_cast<std::uint32_t>(size);
    std::size_t sent = 0;
    for (const auto& s : segmentsToGuest()) sent += s.payload.size();
    EXPECT_EQ(sent, size);
    return offset;
  }

  std::uint32_t hostOffset = 0;
};

// One connection's timer through its phases: no sample yet, back-off, Karn's rule, a sample.
TEST_F(tcpRecoveryTest, theRetransmissionTimerBacksOffAndFollowsValidSamplesOnly) {
  synOptions o = plainSyn();
  o.mss = 1460;
  guestEnd g = establishedConnection(o);

  struct phase {
    const char* name;
    std::vector<std::chrono::milliseconds> timeouts;  // waits before each retransmission
    std::chrono::milliseconds ackAfter;               // then the guest acknowledges
  };
  const phase phases[] = {
      // RFC 6298 section 2.1: 1 s before any sample; section 5.5: doubled at each expiry.
      {"no sample yet", {1000ms, 2000ms, 4000ms}, 10ms},
      // Section 3 (Karn): the ACK of retransmitted data gives no sample, so the next
      // segment keeps the backed-off timer.
      {"the backed-off timer stays", {8000ms}, 10ms},
      // New data acknowledged after 50 ms is a valid sample: the timer collapses to the
      // 200 ms floor (50 + 4 * 25 ms is below it).
      {"a valid sample", {}, 50ms},
      {"the floor, then doubling", {200ms, 400ms, 800ms}, 10ms},
  };
  for (const auto& p : phases) {
    SCOPED_TRACE(p.name);
    const std::uint32_t offset = sendFromHost(g, 1000);
    for (auto timeout : p.timeouts) {
      auto [waited, segments] = waitForSegments(20s);
      EXPECT_EQ(waited, timeout);
      ASSERT_EQ(segments.size(), 1u);
      EXPECT_EQ(segments[0].sequence, g.gatewaySeq(offset));
      EXPECT_EQ(segments[0].payload, pattern(1000, static_cast<std::uint8_t>(offset)));
    }
    advance(p.ackAfter);
    acknowledge(g, g.gatewaySeq(offset + 1000));
    EXPECT_TRUE(segmentsToGuest().empty());
  }
  EXPECT_TRUE(waitForSegments(70s).second.empty()) << "nothing in flight, no timer";
}

TEST_F(tcpRecoveryTest, withTimestampsEveryAckIsASampleAndTheFloorIs200Milliseconds) {
  guestEnd g = establishedConnection();  // the handshake's ACK echoes the SYN-ACK's time
  const std::uint32_t offset = sendFromHost(g, 1000);
  for (auto timeout : {200ms, 400ms, 800ms, 1600ms}) {
    auto [waited, segments] = waitForSegments(10s);
    EXPECT_EQ(waited, timeout);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].sequence, g.gatewaySeq(offset));
  }
  acknowledge(g, g.gatewaySeq(offset + 1000));  // echoes the last retransmission: a sample
  sendFromHost(g, 1000);
  EXPECT_EQ(waitForSegments(10s).first, 200ms) << "the timer collapsed after the new sample";
}

// Ten segments in flight, some lost; the guest acknowledges every segment it receives.
// Without SACK, NewReno resends the first hole after three duplicate ACKs and each further
// hole on the partial ACK that reveals it; with SACK every hole below the highest SACKed byte
// is resent, and nothing the guest holds.
TEST_F(tcpRecoveryTest, duplicateAcksResendExactlyTheHoles) {
  struct lossCase {
    const char* name;
    bool sack;
    std::set<int> lost;        // segment numbers 0..9
    std::size_t resentAtOnce;  // before the first retransmission reaches the guest
  };
  const lossCase cases[] = {
      {"one hole, NewReno", false, {1}, 1},
      {"one hole, SACK", true, {1}, 1},
      {"two holes, NewReno: one per round trip", false, {1, 5}, 1},
      {"three holes, SACK: all in one round trip", true, {1, 4, 7}, 3},
      {"a hole of two segments, SACK", true, {1, 2}, 2},
      {"two holes, SACK", true, {3, 8}, 2},
  };
  std::uint16_t port = 40000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    synOptions o;
    o.sackPermitted = c.sack;
    guestEnd g = establishedConnection(o, ++port);
    hostOffset = 0;
    const std::uint32_t mss = static_cast<std::uint32_t>(g.fullSegment());
    sendFromHost(g, 10 * mss);
    auto segmentStart = [&](int i) { return g.gatewaySeq(static_cast<std::uint32_t>(i) * mss); };

    // The guest's view: which segments it holds; ACKs carry its cumulative point and SACK
    // blocks (the latest first, at most three beside timestamps). The link keeps order, so a
    // retransmission arrives after what was already in flight.
    std::set<int> held;
    std::deque<int> arriving;
    std::multiset<std::uint32_t> resent;
    for (int i = 0; i < 10; ++i) {
      if (!c.lost.count(i)) arriving.push_back(i);
    }
    auto guestAcks = [&](int latest) {
      int cumulative = 0;
      while (held.count(cumulative)) ++cumulative;
      std::vector<sackBlock> blocks;
      if (c.sack) {
        for (int i = cumulative; i < 10; ++i) {
          if (!held.count(i) || held.count(i - 1)) continue;
          int end = i;
          while (held.count(end)) ++end;
          sackBlock b{segmentStart(i), segmentStart(end)};
          if (latest >= i && latest < end) {
            blocks.insert(blocks.begin(), b);
          } else {
            blocks.push_back(b);
          }
        }
        if (blocks.size() > 3) blocks.resize(3);
      }
      acknowledge(g, segmentStart(cumulative), blocks);
      for (const auto& s : segmentsToGuest()) {
        if (s.payload.empty()) continue;
        resent.insert(s.sequence);
        arriving.push_back(static_cast<int>((s.sequence - g.gatewaySeq(0)) / mss));
      }
    };
    std::optional<std::size_t> resentAtOnce;
    for (int steps = 0; steps < 100 && !arriving.empty(); ++steps) {
      const int i = arriving.front();
      arriving.pop_front();
      if (c.lost.count(i) && !resentAtOnce) resentAtOnce = resent.size();
      held.insert(i);
      guestAcks(i);
    }

    std::multiset<std::uint32_t> holes;
    for (int i : c.lost) holes.insert(segmentStart(i));
    EXPECT_EQ(resent, holes) << "each lost segment once, nothing else";
    EXPECT_EQ(resentAtOnce, c.resentAtOnce);
    EXPECT_EQ(held.size(), 10u);
    EXPECT_EQ(network.counters().tcpRetransmitTimeouts, 0u) << "recovered without a time-out";
    EXPECT_TRUE(waitForSegments(5s).second.empty());
  }
}

TEST_F(tcpRecoveryTest, twoDuplicateAcksAreNotEnough) {
  guestEnd g = establishedConnection(plainSyn());
  sendFromHost(g, 5 * 536);
  for (int i = 0; i < 2; ++i) {
    acknowledge(g, g.gatewaySeq(0));
    EXPECT_TRUE(segmentsToGuest().empty());
  }
  acknowledge(g, g.gatewaySeq(0));
  auto segments = segmentsToGuest();
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].sequence, g.gatewaySeq(0));
  EXPECT_EQ(network.counters().tcpFastRetransmits, 1u);
}

// The host's stream ends right after its data: our FIN follows the data in the same flush, and
// whatever of the two is lost comes again at the time-out.
TEST_F(tcpRecoveryTest, dataAndTheFinAfterItAreRetransmitted) {
  struct closeLossCase {
    const char* name;
    std::uint32_t guestHas;  // data bytes the guest received before the loss
  };
  const closeLossCase cases[] = {
      {"data and FIN lost", 0},
      {"the last segment and FIN lost", 1448},
      {"only the FIN lost", 3000},
  };
  std::uint16_t port = 40000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    guestEnd g = establishedConnection({}, ++port);
    const bytes data = pattern(3000, 6);
    hostSends(g, data);
    network.onTcpHostEnded(g.id, now);
    auto first = segmentsToGuest();
    ASSERT_FALSE(first.empty());
    EXPECT_TRUE(first.back().has(fin));
    if (c.guestHas > 0) acknowledge(g, g.gatewaySeq(c.guestHas));
    segmentsToGuest();

    bytes got(data.begin(), data.begin() + c.guestHas);
    bool finSeen = false;
    for (int round = 0; round < 20 && !finSeen; ++round) {
      auto [waited, segments] = waitForSegments(20s);
      ASSERT_FALSE(segments.empty()) << "a retransmission";
      for (const auto& s : segments) {
        if (s.sequence == g.received && !s.payload.empty()) {
          got.insert(got.end(), s.payload.begin(), s.payload.end());
          g.received += static_cast<std::uint32_t>(s.payload.size());
        }
        if (s.has(fin) && s.sequence + s.payload.size() == g.received) {
          finSeen = true;
          g.received += 1;
        }
      }
      acknowledge(g, g.received);
      segmentsToGuest();
    }
    EXPECT_EQ(got, data);
    EXPECT_TRUE(finSeen);
  }
}

// A lost tail has no later segment to draw duplicate ACKs: the last segment goes again after the
// probe time-out, well before the retransmission timer, and the guest's SACK of it starts fast
// recovery, which sends the hole at once.
TEST_F(tcpRecoveryTest, aLostTailIsProbedAndItsSackStartsRecovery) {
  guestEnd g = establishedConnection();  // timestamps: the handshake gave an RTT sample
  const std::size_t mss = g.fullSegment();
  const std::uint32_t offset = sendFromHost(g, 3 * mss);  // three segments; all are lost

  auto [waited, probe] = waitForSegments(1s);
  EXPECT_LT(waited, 200ms) << "the probe comes before the retransmission timer";
  ASSERT_EQ(probe.size(), 1u);
  EXPECT_EQ(probe[0].sequence, g.gatewaySeq(offset + 2 * static_cast<std::uint32_t>(mss)));
  EXPECT_EQ(network.counters().tcpTailLossProbes, 1u);

  // The guest got only the probe: it acknowledges nothing new and SACKs the last segment.
  acknowledge(g, g.gatewaySeq(offset),
              {{g.gatewaySeq(offset + 2 * static_cast<std::uint32_t>(mss)),
                g.gatewaySeq(offset + 3 * static_cast<std::uint32_t>(mss))}});
  auto repaired = segmentsToGuest();
  ASSERT_FALSE(repaired.empty());
  EXPECT_EQ(repaired[0].sequence, g.gatewaySeq(offset));
  EXPECT_EQ(network.counters().tcpFastRetransmits, 1u);
  EXPECT_EQ(network.counters().tcpRetransmitTimeouts, 0u);
}

}  // namespace
}  // namespace tamrinet::usernet::stack
