// What a guest can make the gateway's TCP hold: host bytes only as far as what is in flight and
// the congestion window allow, all rings of the network within one budget (windows close and
// segments drop past it, and everything flows again once storage comes back), and out-of-order
// bytes only within a share of a ring.
#include "tcp_fixture.hpp"

namespace tamrinet::usernet::stack {
namespace {

using testsupport::tcpFlags::ack;

constexpr std::size_t chunk = 16 * 1024;
// Segments the host may be read ahead of what is in flight and the congestion window (about as
// much again), with room to spare: far below the 512 KiB the guest's window and the ring would
// allow.
constexpr std::size_t aheadBound = 32 * gatewayMss;

class tcpCreditTest : public tcpTest {};

TEST_F(tcpCreditTest, theHostIsReadOnlyWhatCanGoOutSoon) {
  guestEnd g = establishedConnection();
  g.window = 0xFFFF;  // with its shift of 7 a window of 8 MiB: only the ring would bound it
  acknowledge(g, g.received);
  std::uint32_t highest = 0;             // gateway bytes the guest has seen
  std::uint32_t acked = 0;
  std::size_t passed = 0;
  bytes got;
  auto hostFills = [&] {
    const std::size_t n = creditOf(g);
    hostSends(g, pattern(n, static_cast<std::uint8_t>(passed)));
    passed += n;
  };
  auto takeData = [&](const std::vector<decodedTcp>& segments) {
    for (const auto& s : segments) {
      if (s.payload.empty()) continue;
      highest = std::max(highest, s.sequence - g.gatewaySeq(0) +
                                      static_cast<std::uint32_t>(s.payload.size()));
    }
  };
  auto checkBound = [&](const char* when) {
    EXPECT_LE(socketOf(g).granted - acked, 2 * (highest - acked) + aheadBound) << when;
  };

  // A guest that acknowledges nothing: about twice the first flight is all the host gets to
  // read, whatever the window.
  hostFills();
  takeData(segmentsToGuest());
  checkBound("the first flight");
  EXPECT_GT(highest, 0u);
  const std::size_t grantedAtFirst = socketOf(g).granted;
  advance(100ms);  // a tail-loss probe, no time-out yet
  takeData(takeSegments());
  EXPECT_EQ(socketOf(g).granted, grantedAtFirst) << "credit without any ACK";

  // A guest that acknowledges every second segment: the credit grows with the congestion
  // window, and stays within it of what is in flight.
  acked = highest;
  acknowledge(g, g.gatewaySeq(acked));
  std::uint32_t largestFlight = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    hostFills();
    const auto segments = segmentsToGuest();
    takeData(segments);
    checkBound("a round");
    largestFlight = std::max(largestFlight, highest - acked);
    int count = 0;
    for (const auto& s : segments) {
      if (s.payload.empty() || ++count % 2 != 0) continue;
      acknowledge(g, s.sequence + static_cast<std::uint32_t>(s.payload.size()));
    }
    acked = highest;
    acknowledge(g, g.gatewaySeq(acked));
  }
  EXPECT_GT(largestFlight, 256u * 1024) << "the congestion window opened to a fast link's";
  EXPECT_EQ(network.counters().tcpHostOverGrant, 0u);
}

// A network whose budget is eight chunks.
networkLimits smallBudget() {
  networkLimits limits;
  limits.bufferBytes = 8 * chunk;
  return limits;
}

class tcpBudgetTest : public tcpTest {
 protected:
  tcpBudgetTest() : tcpTest(smallBudget()) {}
  static constexpr std::size_t budget = 8 * chunk;
};

// Guest to host, the destinations reading nothing: the guest fills what each window offers
// (sending again from its last ACK what was dropped). The rings never hold more than the
// budget; once the destinations read, every byte acknowledged reaches them in order and the
// windows open again.
TEST_F(tcpBudgetTest, guestBytesBeyondTheBudgetAreDroppedAndFlowOnceItIsFree) {
  host.sendRoom = 0;
  std::vector<guestEnd> guests;
  std::vector<std::uint32_t> acked;  // each guest's bytes acknowledged
  for (std::uint16_t i = 0; i < 4; ++i) {
    guests.push_back(establishedConnection({}, static_cast<std::uint16_t>(41000 + i)));
    acked.push_back(guests.back().nextSeq);
  }
  const std::uint32_t base = guests[0].nextSeq;
  const bytes stream = pattern(512 * 1024, 7);
  for (int round = 0; round < 200; ++round) {
    bool sent = false;
    for (std::size_t i = 0; i < guests.size(); ++i) {
      guestEnd& g = guests[i];
      g.nextSeq = acked[i];  // what was dropped goes again
      for (int k = 0; k < 4 && g.nextSeq < g.windowEdge; ++k) {
        const std::size_t at = g.nextSeq - base;
        const std::size_t n = std::min<std::size_t>(g.fullSegment(), g.windowEdge - g.nextSeq);
        sendData(g, bytes(stream.begin() + at, stream.begin() + at + n));
        sent = true;
      }
      for (const auto& s : segmentsToGuest()) {
        if (s.destinationPort != g.port) continue;
        acked[i] = std::max(acked[i], s.acknowledgment);
        g.windowEdge = std::max(g.windowEdge, edgeOf(g, s));
      }
      EXPECT_LE(network.tcpBufferBytes(), budget);
    }
    if (!sent) break;
  }
  EXPECT_GT(network.counters().tcpBudgetDropped, 0u) << "the windows promised more than it held";
  std::size_t held = 0;
  for (std::size_t i = 0; i < guests.size(); ++i) held += acked[i] - base;
  EXPECT_LE(held, budget);

  // The destinations read: what was acknowledged arrives, and each guest hears of an open window.
  host.sendRoom = std::numeric_limits<std::size_t>::max();
  for (auto& g : guests) network.onTcpWritable(g.id, now);
  std::vector<std::uint32_t> openedTo(guests.size(), 0);
  for (const auto& s : segmentsToGuest()) {
    for (std::size_t i = 0; i < guests.size(); ++i) {
      if (s.destinationPort == guests[i].port) openedTo[i] = edgeOf(guests[i], s) - acked[i];
    }
  }
  for (std::size_t i = 0; i < guests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(socketOf(guests[i]).received,
              bytes(stream.begin(), stream.begin() + (acked[i] - base)));
    EXPECT_GE(openedTo[i], chunk) << "the window opened";
  }
  EXPECT_EQ(network.tcpBufferBytes(), 0u);
}

// Host to guest, the guest acknowledging nothing: the host is given room to read only while
// the budget lasts, whatever credit it holds; an ACK frees storage, and the connection that
// went without is told to read on (a grant, of zero bytes if its credit still stands).
TEST_F(tcpBudgetTest, hostReadsStopAtTheBudgetAndResumeWhenStorageComesBack) {
  std::vector<guestEnd> guests;
  for (std::uint16_t i = 0; i < 12; ++i) {
    guests.push_back(establishedConnection({}, static_cast<std::uint16_t>(42000 + i)));
  }
  std::vector<std::size_t> starved;
  for (std::size_t i = 0; i < guests.size(); ++i) {
    const std::size_t room = std::min(creditOf(guests[i]), network.tcpReadRoom(guests[i].id));
    if (room > 0) hostSends(guests[i], pattern(room, static_cast<std::uint8_t>(i)));
    EXPECT_LE(network.tcpBufferBytes(), budget);
    if (creditOf(guests[i]) > 0 && network.tcpReadRoom(guests[i].id) == 0) starved.push_back(i);
  }
  ASSERT_FALSE(starved.empty()) << "twelve connections' credit fits the budget";
  EXPECT_GT(network.counters().tcpCreditStarved, 0u);
  const guestEnd& waiting = guests[starved.front()];
  const std::size_t grantsBefore = socketOf(waiting).grants;

  // The first guest takes everything sent to it (the others' segments are left unanswered).
  guestEnd& first = guests[0];
  const std::size_t sentToFirst = socketOf(first).granted - creditOf(first);
  EXPECT_EQ(guestReceives(first, sentToFirst).size(), sentToFirst);
  EXPECT_GT(socketOf(waiting).grants, grantsBefore) << "not told to read on";
  EXPECT_GT(network.tcpReadRoom(waiting.id), 0u);
  EXPECT_EQ(network.counters().tcpHostOverGrant, 0u);
}

// DNS over TCP to the gateway needs no host socket: a byte ahead of a hole on each of many
// connections is all a guest has to send. Each holds a chunk at most, and together no more
// than the budget; past it new connections are offered no window, until storage comes back.
TEST_F(tcpBudgetTest, scatteredBytesToTheGatewaysDnsStayWithinTheBudget) {
  std::vector<guestEnd> guests;
  std::size_t closed = 0;
  for (std::uint16_t i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    guestEnd& g = guests.emplace_back(
        sendSyn({}, static_cast<std::uint16_t>(43000 + i), gatewayAddress, 53));
    takeSynAck(g);
    acknowledge(g, g.received);
    closed += g.windowEdge == g.nextSeq;
    tcpFields f = fieldsOf(g, ack);
    f.sequence = g.nextSeq + 1000 + 997u * i;  // a hole before it
    send(g, f, pattern(1, static_cast<std::uint8_t>(i)));
    segmentsToGuest();
    EXPECT_LE(network.tcpBufferBytes(), std::min<std::size_t>(budget, (i + 1) * chunk));
  }
  EXPECT_EQ(network.tcpBufferBytes(), budget);
  EXPECT_EQ(closed, 40u - budget / chunk);

  // The first one resets its connection: one of those offered no window hears it opened.
  send(guests[0], fieldsOf(guests[0], testsupport::tcpFlags::rst));
  std::size_t opened = 0;
  for (const auto& s : segmentsToGuest()) {
    for (const auto& g : guests) {
      if (s.destinationPort == g.port && g.windowEdge == g.nextSeq && edgeOf(g, s) > g.nextSeq)
        ++opened;
    }
  }
  EXPECT_GE(opened, 1u);
}

class tcpOutOfOrderTest : public tcpTest {};

// Out-of-order bytes within a quarter of the ring are held and reported in SACK blocks; those
// further ahead (still within the window) are not, and the guest sends them again after the
// hole.
TEST_F(tcpOutOfOrderTest, outOfOrderBytesAreHeldOnlyWithinAShareOfTheRing) {
  guestEnd g = establishedConnection();
  ASSERT_TRUE(g.sack);
  sendData(g, pattern(100));  // its ACK carries the scaled window
  for (const auto& s : segmentsToGuest()) g.windowEdge = edgeOf(g, s);
  ASSERT_GT(g.windowEdge - g.nextSeq, 256u * 1024) << "the far segment is within the window";
  const std::uint32_t base = g.nextSeq;
  const std::size_t before = socketOf(g).received.size();
  const bytes stream = pattern(300 * 1024, 5);
  auto sendAt = [&](std::uint32_t offset, std::size_t n) {
    tcpFields f = fieldsOf(g, ack);
    f.sequence = base + offset;
    send(g, f, bytes(stream.begin() + offset, stream.begin() + offset + n));
    return segmentsToGuest();
  };

  const std::uint32_t near = 1000;
  const std::uint32_t far = 200 * 1024;  // beyond a quarter of 512 KiB
  auto nearAck = sendAt(near, 500);
  ASSERT_EQ(nearAck.size(), 1u);
  EXPECT_EQ(nearAck[0].acknowledgment, base);
  EXPECT_EQ(nearAck[0].sack, (std::vector<sackBlock>{{base + near, base + near + 500}}));

  auto farAck = sendAt(far, 500);
  ASSERT_EQ(farAck.size(), 1u);
  EXPECT_EQ(farAck[0].acknowledgment, base);
  EXPECT_EQ(farAck[0].sack, (std::vector<sackBlock>{{base + near, base + near + 500}}))
      << "the far segment is not held";
  EXPECT_EQ(network.counters().tcpOutOfOrderTooFar, 1u);
  EXPECT_LE(network.tcpBufferBytes(), 2 * chunk) << "storage for more than the bytes held";

  // The hole is filled: the held bytes follow it to the host, the far ones do not.
  auto filled = sendAt(0, near);
  ASSERT_FALSE(filled.empty());
  EXPECT_EQ(filled.back().acknowledgment, base + near + 500);
  EXPECT_EQ(bytes(socketOf(g).received.begin() + before, socketOf(g).received.end()),
            bytes(stream.begin(), stream.begin() + near + 500));
}

}  // namespace
}  // namespace tamrinet::usernet::stack
