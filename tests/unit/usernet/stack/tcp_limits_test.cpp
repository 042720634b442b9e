// Fixed bounds of the gateway's TCP that the guest can see: how many SACK blocks fit beside the
// other options, and how long a connection may make no progress before the gateway resets it.
#include <set>

#include "tcp_fixture.hpp"

namespace tamrinet::usernet::stack {
namespace {

using testsupport::tcpFlags::ack;
using testsupport::tcpFlags::rst;

class tcpLimitsTest : public tcpTest {};

// The options of a segment take at most 40 bytes. SACK takes 2 + 8 per block after two NOPs;
// timestamps take 10 after two NOPs, which leaves room for 3 blocks instead of 4 (RFC 2018
// section 3). The guest holds more separate ranges than that: the ACK reports as many as fit,
// the latest one first.
TEST_F(tcpLimitsTest, sackBlocksAreAsManyAsTheOptionSpaceHolds) {
  struct optionCase {
    const char* name;
    bool timestamps;
    std::size_t mostBlocks;
  };
  const optionCase cases[] = {
      {"with timestamps", true, 3},
      {"without timestamps", false, 4},
  };
  std::uint16_t port = 41000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    synOptions o;
    o.timestamps = c.timestamps;
    guestEnd g = establishedConnection(o, ++port);
    ASSERT_EQ(g.timestamps, c.timestamps);
    ASSERT_TRUE(g.sack);
    const std::uint32_t base = g.nextSeq;

    // Six ranges of 100 bytes with a hole before each: none joins another.
    std::set<std::pair<std::uint32_t, std::uint32_t>> held;
    for (std::uint32_t i = 0; i < 6; ++i) {
      SCOPED_TRACE(i);
      const std::uint32_t left = base + 200 * i + 100;
      tcpFields f = fieldsOf(g, ack);
      f.sequence = left;
      send(g, f, pattern(100, static_cast<std::uint8_t>(i)));
      held.insert({left, left + 100});

      auto segments = segmentsToGuest();
      ASSERT_EQ(segments.size(), 1u) << "a duplicate ACK at once";
      const decodedTcp& s = segments[0];
      EXPECT_EQ(s.acknowledgment, base);
      EXPECT_LE(s.headerLength, 60u);
      EXPECT_EQ(s.timestamp.has_value(), c.timestamps);
      ASSERT_EQ(s.sack.size(), std::min<std::size_t>(held.size(), c.mostBlocks));
      EXPECT_EQ(s.sack[0], (sackBlock{left, left + 100})) << "the latest segment's block first";
      std::set<std::pair<std::uint32_t, std::uint32_t>> reported;
      for (const sackBlock& b : s.sack) {
        EXPECT_TRUE(held.contains({b.left, b.right})) << b.left - base << "-" << b.right - base;
        reported.insert({b.left, b.right});
      }
      EXPECT_EQ(reported.size(), s.sack.size()) << "a block repeated";
    }
    EXPECT_TRUE(socketOf(g).received.empty());
  }
}

// RFC 1122 section 4.2.3.5 (R2): unanswered data is sent again with back-off until no ACK has
// come for 100 s; the time-out after that gives the guest up with a reset, the host connection
// is aborted, and the reset is counted. An ACK that takes some of the data starts the count
// again.
TEST_F(tcpLimitsTest, dataUnacknowledgedFor100sResetsTheConnection) {
  struct stallCase {
    const char* name;
    bool partAcknowledged;  // the guest takes the first half at 50 s
  };
  const stallCase cases[] = {{"never acknowledged", false}, {"half acknowledged at 50 s", true}};
  std::uint16_t port = 42000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    guestEnd g = establishedConnection(plainSyn(), ++port);  // no RTT sample: no tail-loss probe
    const auto before = network.counters();
    const bytes data = pattern(200, 9);
    hostSends(g, data);
    auto first = segmentsToGuest();
    ASSERT_EQ(first.size(), 1u);
    const instant sentAt = now;
    instant progressAt = sentAt;
    if (c.partAcknowledged) {
      advance(50s);
      acknowledge(g, g.gatewaySeq(100));
      progressAt = now;
      takeSegments();
    }

    // Retransmissions back off from 1 s, 60 s at most: none is a reset before the bound.
    advance(progressAt + 100s - now - 1ms);
    for (const auto& s : takeSegments()) {
      EXPECT_FALSE(s.has(rst));
      EXPECT_FALSE(s.payload.empty());
    }
    EXPECT_FALSE(socketOf(g).aborted);

    advance(60s);  // the next time-out
    auto later = takeSegments();
    ASSERT_EQ(later.size(), 1u);
    const decodedTcp& reset = later.back();
    EXPECT_TRUE(reset.has(rst));
    EXPECT_TRUE(reset.payload.empty());
    EXPECT_EQ(reset.sequence, g.gatewaySeq(static_cast<std::uint32_t>(data.size())));
    EXPECT_TRUE(socketOf(g).aborted);
    EXPECT_EQ(network.counters().tcpNoProgressResets - before.tcpNoProgressResets, 1u);
    EXPECT_EQ(network.tcpConnections(), 0u);
  }
}

// A guest that answers every probe with a closed window holds its connection (and the host's
// data waiting for it) only for the persist limit, 5 minutes; one that opens its window in
// time keeps it.
TEST_F(tcpLimitsTest, aWindowKeptClosedPastThePersistLimitResetsTheConnection) {
  struct closedCase {
    const char* name;
    bool opensAt4Minutes;
  };
  const closedCase cases[] = {{"closed for good", false}, {"opened after 4 minutes", true}};
  std::uint16_t port = 43000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    guestEnd g = establishedConnection(plainSyn(), ++port);
    g.window = 0;
    acknowledge(g, g.received);
    const auto before = network.counters();
    const bytes data = pattern(3000, 4);
    hostSends(g, data);
    EXPECT_TRUE(segmentsToGuest().empty());

    // Every probe is answered, the window still closed.
    auto answerProbes = [&](std::chrono::seconds span) {
      const instant until = now + span;
      while (now < until) {
        advance(std::min<std::chrono::nanoseconds>(1s, until - now));
        for (const auto& s : takeSegments()) {
          if (!s.has(rst)) acknowledge(g, g.received);
        }
      }
    };
    answerProbes(240s);
    EXPECT_FALSE(socketOf(g).aborted) << "reset before the limit";
    if (c.opensAt4Minutes) {
      g.window = 65535;
      acknowledge(g, g.received);
      EXPECT_EQ(guestReceives(g, data.size()), data);
      answerProbes(180s);
      EXPECT_FALSE(socketOf(g).aborted);
      EXPECT_EQ(network.counters().tcpNoProgressResets, before.tcpNoProgressResets);
      continue;
    }
    answerProbes(120s);
    EXPECT_TRUE(socketOf(g).aborted);
    EXPECT_EQ(network.counters().tcpNoProgressResets - before.tcpNoProgressResets, 1u);
    EXPECT_GT(network.counters().tcpZeroWindowProbes, before.tcpZeroWindowProbes);
  }
}

}  // namespace
}  // namespace tamrinet::usernet::stack
