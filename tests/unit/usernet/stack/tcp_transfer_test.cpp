// Data through established connections: relayed byte for byte both ways across the wrap of
// the sequence space, delayed ACKs, the out-of-order queue and the SACK blocks it reports.
#include "tcp_fixture.hpp"

namespace tamrinet::usernet::stack {
namespace {

using testsupport::tcpFlags::ack;
using testsupport::tcpFlags::rst;

class tcpTransferTest : public tcpTest {
 protected:
  // An established connection whose gateway numbers wrap after a few kilobytes. RFC 6528
  // numbers follow a 4-microsecond clock, so a first connection tells where the clock must go.
  guestEnd connectionWrappingSoon(synOptions o, std::uint16_t port) {
    guestEnd first = establishedConnection(o, port);
    send(first, fieldsOf(first, rst));
    const std::uint32_t ticks = 0u - 3000u - first.gatewayIss;
    now += std::chrono::nanoseconds(std::uint64_t{ticks} * 4000);
    guestEnd g = establishedConnection(o, port);
    EXPECT_GT(g.gatewayIss, 0xFFFF0000u)
        << "the initial sequence number no longer follows the clock";
    return g;
  }
};

TEST_F(tcpTransferTest, bytesAreRelayedBothWaysAcrossTheWrapOfSequenceNumbers) {
  struct relayCase {
    const char* name;
    synOptions offered;
  };
  auto wrapping = [](synOptions o, std::uint32_t iss) {
    o.iss = iss;
    return o;
  };
  const relayCase cases[] = {
      {"all options", wrapping(synOptions{}, 0xFFFFF000)},
      {"no options", wrapping(plainSyn(), 0xFFFFFF00)},
  };
  std::uint16_t port = 40000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    guestEnd g = connectionWrappingSoon(c.offered, ++port);

    const bytes up = pattern(30000, 3);
    std::uint32_t lastAck = 0;
    for (std::size_t at = 0; at < up.size(); at += g.fullSegment()) {
      const std::size_t n = std::min(g.fullSegment(), up.size() - at);
      sendData(g, bytes(up.begin() + at, up.begin() + at + n));
      for (const auto& s : segmentsToGuest()) lastAck = s.acknowledgment;
    }
    advance(500ms);
    for (const auto& s : takeSegments()) lastAck = s.acknowledgment;
    EXPECT_EQ(socketOf(g).received, up);
    EXPECT_EQ(lastAck, g.nextSeq) << "everything acknowledged";

    const bytes down = pattern(200000, 4);
    bytes got;
    std::size_t passed = 0;
    for (int round = 0; round < 100 && got.size() < down.size(); ++round) {
      const std::size_t n = std::min(creditOf(g), down.size() - passed);
      if (n > 0) hostSends(g, bytes(down.begin() + passed, down.begin() + passed + n));
      passed += n;
      bytes more = guestReceives(g, down.size());
      got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_EQ(got, down);
    EXPECT_EQ(network.counters().tcpSegmentsRetransmitted, 0u);
  }
}

TEST_F(tcpTransferTest, delayedAcksNeverHoldASecondFullSegment) {
  struct burstCase {
    const char* name;
    std::vector<std::vector<std::size_t>> bursts;  // segment sizes (0: full), a flush after each
    std::vector<bool> ackAfterBurst;
    bool ackAfterDelay;  // 40 ms after the last burst
  };
  const burstCase cases[] = {
      {"a full segment alone waits", {{0}}, {false}, true},
      {"two full segments in one burst", {{0, 0}}, {true}, false},
      {"three full segments: one ACK", {{0, 0, 0}}, {true}, false},
      {"the second full segment in the next burst", {{0}, {0}}, {false, true}, false},
      {"a short segment ends a burst", {{100}}, {true}, false},
      {"a full then a short one", {{0, 100}}, {true}, false},
  };
  std::uint16_t port = 40000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    guestEnd g = establishedConnection({}, ++port);
    for (std::size_t b = 0; b < c.bursts.size(); ++b) {
      SCOPED_TRACE(b);
      for (std::size_t size : c.bursts[b]) sendData(g, pattern(size ? size : g.fullSegment()));
      auto segments = segmentsToGuest();
      if (c.ackAfterBurst[b]) {
        ASSERT_EQ(segments.size(), 1u) << "one ACK for the burst";
        EXPECT_EQ(segments[0].acknowledgment, g.nextSeq);
      } else {
        EXPECT_TRUE(segments.empty());
      }
    }
    advance(39ms);
    auto early = takeSegments();
    advance(1ms);
    auto late = takeSegments();
    EXPECT_TRUE(early.empty());
    if (c.ackAfterDelay) {
      ASSERT_EQ(late.size(), 1u);
      EXPECT_EQ(late[0].acknowledgment, g.nextSeq);
    } else {
      EXPECT_TRUE(late.empty());
    }
  }
}

// The guest's segments arrive out of order: the host gets the bytes in order once the holes
// are filled, and each ACK meanwhile reports what is held in SACK blocks, the block of the
// latest segment first (RFC 2018 section 4).
TEST_F(tcpTransferTest, outOfOrderSegmentsAreHeldAndReported) {
  struct range {
    std::uint32_t from;
    std::uint32_t to;
  };
  struct step {
    range segment;            // guest byte offsets
    std::size_t delivered;    // bytes the host has afterwards
    std::vector<range> sack;  // blocks of the ACK, the first one first, the rest any order
  };
  struct reorderCase {
    const char* name;
    std::uint32_t iss;
    bool sack;
    std::vector<step> steps;
  };
  const std::vector<step> twoThenOne = {
      {{1000, 2000}, 0, {{1000, 2000}}},
      {{2000, 3000}, 0, {{1000, 3000}}},
      {{0, 1000}, 3000, {}},
  };
  const reorderCase cases[] = {
      {"2 and 3 before 1", 0x10000000, true, twoThenOne},
      {"2 and 3 before 1, across the wrap", 0xFFFFFC00, true, twoThenOne},
      {"without SACK",
       0x10000000,
       false,
       {{{1000, 2000}, 0, {}}, {{2000, 3000}, 0, {}}, {{0, 1000}, 3000, {}}}},
      {"three holes",
       0x7FFFFF00,
       true,
       {{{500, 1000}, 0, {{500, 1000}}},
        {{1500, 2000}, 0, {{1500, 2000}, {500, 1000}}},
        {{2500, 3000}, 0, {{2500, 3000}, {500, 1000}, {1500, 2000}}},
        {{1000, 1500}, 0, {{500, 2000}, {2500, 3000}}},
        {{0, 500}, 2000, {{2500, 3000}}},
        {{2000, 2500}, 3000, {}}}},
      {"a retransmission spanning a hole and held data",
       0x10000000,
       true,
       {{{500, 1000}, 0, {{500, 1000}}},
        {{1500, 2000}, 0, {{1500, 2000}, {500, 1000}}},
        {{0, 1500}, 2000, {}}}},
      {"a duplicate of held data",
       0x10000000,
       true,
       {{{1000, 2000}, 0, {{1000, 2000}}},
        {{1000, 2000}, 0, {{1000, 2000}}},
        {{0, 1000}, 2000, {}}}},
  };
  const bytes data = pattern(3000, 5);
  std::uint16_t port = 40000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    synOptions o;
    o.iss = c.iss;
    o.sackPermitted = c.sack;
    guestEnd g = establishedConnection(o, ++port);
    const std::uint32_t base = g.nextSeq;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const step& s = c.steps[i];
      tcpFields f = fieldsOf(g, ack);
      f.sequence = base + s.segment.from;
      send(g, f, bytes(data.begin() + s.segment.from, data.begin() + s.segment.to));
      auto segments = segmentsToGuest();
      ASSERT_EQ(segments.size(), 1u) << "an ACK at once";
      EXPECT_EQ(segments[0].acknowledgment, base + static_cast<std::uint32_t>(s.delivered));
      EXPECT_EQ(socketOf(g).received, bytes(data.begin(), data.begin() + s.delivered));
      const auto& blocks = segments[0].sack;
      ASSERT_EQ(blocks.size(), s.sack.size());
      for (std::size_t b = 0; b < blocks.size(); ++b) {
        const sackBlock expected{base + s.sack[b].from, base + s.sack[b].to};
        if (b == 0) {
          EXPECT_EQ(blocks[0], expected) << "the latest segment's block first";
        } else {
          EXPECT_NE(std::find(blocks.begin() + 1, blocks.end(), expected), blocks.end())
              << "block " << s.sack[b].from << "-" << s.sack[b].to;
        }
      }
    }
  }
}

// While the gateway holds the guest's out-of-order data, its data segments carry SACK blocks
// beside the timestamps: the payload makes room for them, so no frame exceeds 1514 bytes (the
// fixture checks every frame).
TEST_F(tcpTransferTest, dataSegmentsWithSackBlocksStillFitTheLink) {
  guestEnd g = establishedConnection();
  const std::uint32_t base = g.nextSeq;
  for (std::uint32_t hole : {1000u, 3000u, 5000u}) {
    tcpFields f = fieldsOf(g);
    f.sequence = base + hole;
    send(g, f, pattern(1000));
  }
  segmentsToGuest();
  const bytes data = pattern(20000, 8);
  hostSends(g, data);
  bytes got;
  for (int round = 0; round < 10 && got.size() < data.size(); ++round) {
    for (const auto& s : segmentsToGuest()) {
      EXPECT_EQ(s.sack.size(), 3u) << "the three held ranges";
      EXPECT_LE(s.headerLength + s.payload.size(), 1480u);
      if (s.sequence != g.received) continue;
      got.insert(got.end(), s.payload.begin(), s.payload.end());
      g.received += static_cast<std::uint32_t>(s.payload.size());
    }
    acknowledge(g, g.received);
  }
  EXPECT_EQ(got, data);
}

// RFC 7323 sections 4.3 and 5.3: TS.Recent (echoed in TSecr) takes the TSval of an acceptable
// segment at or below the last ACK sent, and never moves back.
TEST_F(tcpTransferTest, timestampsEchoTheGuestsLatestInOrderSegment) {
  struct echoCase {
    const char* name;
    std::int32_t seqOffset;  // from the guest's next sequence number
    std::size_t length;
    std::uint32_t tsval;  // the guest's TSval, from its clock (the last in-order one: +5000)
    std::uint32_t echoed;
  };
  const echoCase cases[] = {
      {"the next in-order segment", 0, 100, 6000, 6000},
      {"overlapping rcv.nxt with a newer TSval", -100, 200, 7000, 7000},
      {"overlapping rcv.nxt with an older TSval", -100, 200, 4000, 5000},
      {"entirely old: outside the window", -100, 100, 7000, 5000},
      {"beyond a hole", 1000, 100, 8000, 5000},
  };
  std::uint16_t port = 40000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    guestEnd g = establishedConnection({}, ++port);
    const std::uint32_t clock = guestClock();
    tcpFields f = fieldsOf(g);
    f.options.timestamp->value = clock + 5000;
    send(g, f, pattern(100));
    g.nextSeq += 100;
    segmentsToGuest();

    f = fieldsOf(g);
    f.sequence = g.nextSeq + static_cast<std::uint32_t>(c.seqOffset);
    f.options.timestamp->value = clock + c.tsval;
    send(g, f, pattern(c.length));
    auto segments = segmentsToGuest();
    ASSERT_EQ(segments.size(), 1u);
    ASSERT_TRUE(segments[0].timestamp);
    EXPECT_EQ(segments[0].timestamp->echo, clock + c.echoed);
    EXPECT_EQ(segments[0].timestamp->value,
              std::chrono::duration_cast<std::chrono::milliseconds>(now).count())
        << "TSval: the gateway's millisecond clock";
  }
}

// The guest's bytes go to the host socket in batches: at once after a PSH, otherwise after a
// short delay (or 64 KiB), so one write carries many segments.
TEST_F(tcpTransferTest, bytesWithoutPushReachTheHostSocketAfterAShortDelay) {
  guestEnd g = establishedConnection();
  const bytes first = pattern(g.fullSegment(), 1);
  const bytes second = pattern(g.fullSegment(), 2);
  sendData(g, first, ack);  // no PSH: held
  segmentsToGuest();
  EXPECT_TRUE(socketOf(g).received.empty());
  sendData(g, second, ack);
  segmentsToGuest();
  EXPECT_TRUE(socketOf(g).received.empty());
  advance(2ms);
  bytes both = first;
  both.insert(both.end(), second.begin(), second.end());
  EXPECT_EQ(socketOf(g).received, both) << "one write of both segments after 2 ms";

  const bytes pushed = pattern(100, 3);
  sendData(g, pushed);  // PSH: at the flush
  segmentsToGuest();
  both.insert(both.end(), pushed.begin(), pushed.end());
  EXPECT_EQ(socketOf(g).received, both);
}

}  // namespace
}  // namespace tamrinet::usernet::stack
