// Flow control end to end: a host socket that takes nothing closes the window offered to the
// guest, a guest whose window is full stops the host's reads, and a closed guest window is
// probed until it opens.
#include "tcp_fixture.hpp"

namespace tamrinet::usernet::stack {
namespace {

using testsupport::tcpFlags::ack;

class tcpFlowControlTest : public tcpTest {};

TEST_F(tcpFlowControlTest, aSlowHostSocketShrinksTheWindowAndItsRecoveryIsAnnounced) {
  struct windowCase {
    const char* name;
    synOptions offered;
  };
  synOptions unscaled = plainSyn();
  unscaled.mss = 1460;
  const windowCase cases[] = {
      {"scaled window", synOptions{}},
      {"unscaled window", unscaled},
  };
  std::uint16_t port = 40000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    guestEnd g = establishedConnection(c.offered, ++port);
    host.sendRoom = 0;  // the destination reads nothing
    bytes sent;
    std::uint32_t firstWindow = 0;
    std::uint32_t lastWindow = 0xFFFFFFFF;
    for (int round = 0; round < 1000; ++round) {
      // The guest fills what the gateway offered, two segments a burst.
      for (int i = 0; i < 2; ++i) {
        const std::uint32_t room = g.windowEdge - g.nextSeq;
        if (room == 0) break;
        const bytes data =
            pattern(std::min<std::size_t>(g.fullSegment(), room), static_cast<std::uint8_t>(round));
        sent.insert(sent.end(), data.begin(), data.end());
        sendData(g, data);
      }
      auto segments = segmentsToGuest();
      if (segments.empty()) break;
      ASSERT_EQ(segments.size(), 1u);
      const decodedTcp& s = segments[0];
      EXPECT_EQ(s.acknowledgment, g.nextSeq);
      const std::uint32_t edge = edgeOf(g, s);
      EXPECT_GE(static_cast<std::int32_t>(edge - g.windowEdge), 0) << "the window never moves back";
      g.windowEdge = edge;
      const std::uint32_t window = edge - s.acknowledgment;
      if (round == 0) firstWindow = window;
      EXPECT_LE(window, lastWindow) << "nothing leaves, so the window only shrinks";
      lastWindow = window;
      if (window == 0) break;
    }
    EXPECT_EQ(lastWindow, 0u) << "the window closed";
    EXPECT_TRUE(socketOf(g).received.empty());
    EXPECT_LE(sent.size(), 1024u * 1024u) << "a bounded buffer";

    // One more segment is not taken.
    sendData(g, pattern(100));
    g.nextSeq -= 100;
    auto refused = segmentsToGuest();
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].acknowledgment, g.nextSeq);

    // The socket takes everything again: the bytes go out in order and the guest hears of the
    // open window without sending anything.
    host.sendRoom = std::numeric_limits<std::size_t>::max();
    network.onTcpWritable(g.id, now);
    EXPECT_EQ(socketOf(g).received, sent);
    auto update = segmentsToGuest();
    ASSERT_EQ(update.size(), 1u);
    EXPECT_TRUE(update[0].payload.empty());
    EXPECT_EQ(update[0].acknowledgment, g.nextSeq);
    EXPECT_GE(edgeOf(g, update[0]) - g.nextSeq, firstWindow);
  }
}

// The host may read only what the guest's window (and one segment for probing it) leaves
// room for: granted <= acknowledged + window + one segment.
TEST_F(tcpFlowControlTest, aFullGuestWindowStopsTheHostsReads) {
  synOptions o;
  o.window = 8192;  // shift 7: a window field of 64
  guestEnd g = establishedConnection(o);
  const std::size_t mss = g.fullSegment();
  std::uint32_t acked = 0;
  auto checkBound = [&](std::size_t window, const char* when) {
    EXPECT_LE(socketOf(g).granted, acked + window + mss) << when;
  };
  checkBound(8192, "after the handshake");

  hostSends(g, pattern(creditOf(g), 1));
  bytes got = streamOf(g, segmentsToGuest());
  EXPECT_EQ(got.size(), 8192u) << "the window is full";
  const std::size_t grantedWhenFull = socketOf(g).granted;

  // The guest takes half but its application reads nothing: the right edge stays.
  acked = 4096;
  g.window = 32;
  acknowledge(g, g.gatewaySeq(acked));
  segmentsToGuest();
  EXPECT_EQ(socketOf(g).granted, grantedWhenFull) << "no credit while the window stays full";

  // Everything acknowledged, window zero.
  acked = 8192;
  g.window = 0;
  acknowledge(g, g.gatewaySeq(acked));
  segmentsToGuest();
  checkBound(0, "a closed window");

  // The window opens: the host may read again.
  g.window = 64;
  acknowledge(g, g.gatewaySeq(acked));
  segmentsToGuest();
  EXPECT_GE(socketOf(g).granted, acked + 8192u);
  checkBound(8192, "an open window");
}

TEST_F(tcpFlowControlTest, aClosedGuestWindowIsProbedWithBackOffUntilItOpens) {
  synOptions o = plainSyn();  // no RTT sample in the handshake: the first RTO is 1 s
  o.mss = 1460;
  guestEnd g = establishedConnection(o);
  g.window = 0;
  acknowledge(g, g.received);
  const bytes data = pattern(3000, 2);
  hostSends(g, data);
  EXPECT_TRUE(segmentsToGuest().empty()) << "no data into a closed window";

  auto isProbe = [&](const decodedTcp& s) {
    // RFC 9293 section 3.8.6.1: one byte beyond the window, or (as a keep-alive does) nothing
    // at snd.una - 1; either way the guest must answer with its window.
    const bool empty = s.payload.empty() && s.sequence == g.gatewaySeq(0) - 1;
    const bool oneByte = s.payload.size() == 1 && s.sequence == g.gatewaySeq(0);
    return s.has(ack) && (empty || oneByte);
  };
  std::chrono::milliseconds interval = 1000ms;
  for (int probe = 0; probe < 3; ++probe) {
    SCOPED_TRACE(probe);
    advance(interval - 1ms);
    EXPECT_TRUE(takeSegments().empty());
    advance(1ms);
    auto segments = takeSegments();
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_TRUE(isProbe(segments[0]));
    acknowledge(g, g.received);  // still closed
    EXPECT_TRUE(segmentsToGuest().empty());
    interval *= 2;
  }
  EXPECT_EQ(network.counters().tcpZeroWindowProbes, 3u);

  g.window = 65535;
  acknowledge(g, g.received);
  EXPECT_EQ(guestReceives(g, data.size()), data);
  advance(60s);
  EXPECT_TRUE(takeSegments().empty()) << "no probe once the window is open";
}

}  // namespace
}  // namespace tamrinet::usernet::stack
