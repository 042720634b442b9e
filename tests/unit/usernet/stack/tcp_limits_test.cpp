// Fixed bounds of the gateway's TCP that the guest can see: how many SACK blocks fit beside the
// other options, and how many times unanswered data is sent again before the gateway gives up.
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

// RFC 1122 section 4.2.3.5 (R2): unanswered data is sent again with back-off 12 times; the next
// time-out gives the guest up with a reset, and the host connection is aborted.
TEST_F(tcpLimitsTest, unansweredDataIsSentAgainTwelveTimesThenTheConnectionIsReset) {
  constexpr std::size_t retransmissions = 12;
  guestEnd g = establishedConnection(plainSyn());  // no RTT sample: no tail-loss probe
  const bytes data = pattern(100, 9);
  hostSends(g, data);
  auto first = segmentsToGuest();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].payload, data);

  // The guest never answers. Back-off from 1 s, capped at 60 s, is done well within an hour.
  advance(std::chrono::hours(1));
  auto later = takeSegments();
  ASSERT_EQ(later.size(), retransmissions + 1);
  for (std::size_t i = 0; i < retransmissions; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(later[i].sequence, g.gatewaySeq(0));
    EXPECT_EQ(later[i].payload, data);
    EXPECT_FALSE(later[i].has(rst));
  }
  const decodedTcp& reset = later.back();
  EXPECT_TRUE(reset.has(rst));
  EXPECT_TRUE(reset.payload.empty());
  EXPECT_EQ(reset.sequence, g.gatewaySeq(static_cast<std::uint32_t>(data.size())));
  EXPECT_TRUE(socketOf(g).aborted);
  EXPECT_EQ(network.counters().tcpGaveUp, 1u);
  EXPECT_EQ(network.counters().tcpRetransmitTimeouts, retransmissions);
}

}  // namespace
}  // namespace tamrinet::usernet::stack
