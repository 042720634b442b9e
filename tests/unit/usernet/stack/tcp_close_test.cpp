// Ending connections: each direction half-closes on its own and the host socket follows, the
// guest's bytes reach the host before its FIN does, TIME-WAIT, simultaneous close, and a host
// socket that fails.
#include "tcp_fixture.hpp"

namespace tamrinet::usernet::stack {
namespace {

using testsupport::tcpFlags::ack;
using testsupport::tcpFlags::fin;
using testsupport::tcpFlags::rst;

class tcpCloseTest : public tcpTest {
 protected:
  // The host sends `data` and its stream ends; the guest takes everything and acknowledges
  // the FIN.
  void hostSendsAndEnds(guestEnd& g, const bytes& data) {
    hostSends(g, data);
    network.onTcpHostEnded(g.id, now);
    EXPECT_EQ(guestReceives(g, data.size() + 1), data);
    EXPECT_TRUE(g.finReceived) << "our FIN follows the host's data";
  }

  // The guest sends `data` in full segments, then its FIN; everything is acknowledged.
  void guestSendsAndEnds(guestEnd& g, const bytes& data) {
    for (std::size_t at = 0; at < data.size(); at += g.fullSegment()) {
      const std::size_t n = std::min(g.fullSegment(), data.size() - at);
      sendData(g, bytes(data.begin() + at, data.begin() + at + n));
      segmentsToGuest();
    }
    sendFin(g);
    auto segments = segmentsToGuest();
    ASSERT_FALSE(segments.empty());
    EXPECT_EQ(segments.back().acknowledgment, g.nextSeq) << "the guest's FIN is acknowledged";
  }

  // Whether the connection is gone: a segment for it is answered with a reset.
  bool gone(guestEnd& g) {
    send(g, fieldsOf(g, ack));
    auto segments = segmentsToGuest();
    return segments.size() == 1 && segments[0].has(rst);
  }
};

// Each side ends its direction while the other keeps sending; the guest's bytes reach the host
// socket, then its FIN (tcpShutdownSend), even when the socket is slow at the time, and the
// socket is closed once when both directions ended.
TEST_F(tcpCloseTest, eachDirectionEndsOnItsOwn) {
  enum class slowSocket { never, atTheGuestsFin, untilBothEnded };
  struct halfCloseCase {
    const char* name;
    bool guestEndsFirst;
    slowSocket slow;
  };
  const halfCloseCase cases[] = {
      {"the guest ends first", true, slowSocket::never},
      {"the host ends first", false, slowSocket::never},
      {"the guest's FIN waits for a slow socket", true, slowSocket::atTheGuestsFin},
      {"the guest ends first, the socket slow until both ended", true, slowSocket::untilBothEnded},
      {"the host ends first, the socket slow until both ended", false, slowSocket::untilBothEnded},
  };
  std::uint16_t port = 40000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.sendRoom = std::numeric_limits<std::size_t>::max();
    guestEnd g = establishedConnection({}, ++port);
    const bytes up = pattern(5000, 1);
    const bytes down = pattern(7000, 2);
    auto& socket = socketOf(g);
    auto unblock = [&] {
      host.sendRoom = std::numeric_limits<std::size_t>::max();
      network.onTcpWritable(g.id, now);
      segmentsToGuest();
    };

    if (c.guestEndsFirst) {
      if (c.slow != slowSocket::never) host.sendRoom = 0;
      guestSendsAndEnds(g, up);
      EXPECT_EQ(socket.shutdownSend, c.slow == slowSocket::never);
      if (c.slow == slowSocket::atTheGuestsFin) unblock();
      hostSendsAndEnds(g, down);
    } else {
      hostSendsAndEnds(g, down);
      if (c.slow != slowSocket::never) host.sendRoom = 0;
      guestSendsAndEnds(g, up);
    }
    EXPECT_EQ(socket.releases, 0u + (c.slow != slowSocket::untilBothEnded))
        << "both directions ended: the socket is closed unless the guest's bytes still wait";
    if (c.slow == slowSocket::untilBothEnded) {
      EXPECT_FALSE(socket.shutdownSend);
      unblock();
    }
    EXPECT_EQ(socket.received, up) << "every byte of the guest, in order";
    EXPECT_TRUE(socket.shutdownSend) << "the guest's FIN passed on after its bytes";
    EXPECT_TRUE(socket.closed);
    EXPECT_FALSE(socket.aborted);
    advance(120s);
    EXPECT_TRUE(gone(g));
    EXPECT_EQ(socket.releases, 1u);
    EXPECT_TRUE(takeSegments().empty());
  }
}

// We close first: TIME-WAIT holds the connection so the guest's retransmitted FIN is
// acknowledged again, and each one restarts the wait (RFC 9293 section 3.10.7.4).
TEST_F(tcpCloseTest, timeWaitAnswersARetransmittedFinAndThenEnds) {
  auto closeFromOurSide = [&](std::uint16_t port) {
    guestEnd g = establishedConnection({}, port);
    hostSendsAndEnds(g, pattern(100));
    sendFin(g);
    auto segments = segmentsToGuest();
    EXPECT_EQ(segments.size(), 1u);
    for (const auto& s : segments) EXPECT_EQ(s.acknowledgment, g.nextSeq);
    EXPECT_TRUE(socketOf(g).closed) << "both directions ended";
    return g;
  };
  // How long TIME-WAIT lasts, measured on a first connection.
  guestEnd first = closeFromOurSide(40000);
  const auto closedBefore = network.counters().tcpConnectionsClosed;
  std::chrono::milliseconds duration{0};
  while (network.counters().tcpConnectionsClosed == closedBefore && duration < 300s) {
    advance(100ms);
    duration += 100ms;
  }
  EXPECT_GE(duration, 1s) << "long enough for a retransmitted FIN";
  EXPECT_LE(duration, 60s) << "short: nothing lingers on a virtual link";
  EXPECT_TRUE(gone(first));

  guestEnd g = closeFromOurSide(40001);
  advance(duration / 2);
  tcpFields again = fieldsOf(g, fin | ack);
  again.sequence = g.nextSeq - 1;  // the guest did not hear our ACK of its FIN
  send(g, again);
  auto segments = segmentsToGuest();
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].flags & (ack | rst | fin), ack);
  EXPECT_EQ(segments[0].acknowledgment, g.nextSeq);
  advance(duration - 200ms);
  EXPECT_FALSE(gone(g)) << "the wait restarted with the retransmitted FIN";
  advance(400ms);
  EXPECT_TRUE(gone(g));
  EXPECT_EQ(socketOf(g).releases, 1u) << "the host socket closed once";
  EXPECT_FALSE(socketOf(g).aborted);
}

TEST_F(tcpCloseTest, bothSidesMayCloseAtOnce) {
  guestEnd g = establishedConnection();
  network.onTcpHostEnded(g.id, now);
  auto ours = segmentsToGuest();
  ASSERT_EQ(ours.size(), 1u);
  ASSERT_TRUE(ours[0].has(fin));
  const std::uint32_t ourFin = ours[0].sequence;

  // The guest's FIN crossed ours: it does not acknowledge our FIN.
  sendFin(g);
  auto answer = segmentsToGuest();
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].acknowledgment, g.nextSeq);
  EXPECT_TRUE(socketOf(g).shutdownSend);
  EXPECT_FALSE(socketOf(g).closed) << "our FIN is not acknowledged yet";

  acknowledge(g, ourFin + 1);
  EXPECT_TRUE(segmentsToGuest().empty());
  EXPECT_TRUE(socketOf(g).closed);
  advance(120s);
  EXPECT_TRUE(gone(g));
  EXPECT_EQ(socketOf(g).releases, 1u);
}

// Our FIN is lost: it goes again at the time-out, in every state that waits for its ACK.
TEST_F(tcpCloseTest, aLostFinIsSentAgain) {
  struct lostFinCase {
    const char* name;
    bool guestEndedBefore;  // closeWait -> lastAck rather than finWait1
  };
  const lostFinCase cases[] = {{"finWait1", false}, {"lastAck", true}};
  std::uint16_t port = 40000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    guestEnd g = establishedConnection({}, ++port);
    if (c.guestEndedBefore) {
      sendFin(g);
      segmentsToGuest();
    }
    network.onTcpHostEnded(g.id, now);
    auto first = segmentsToGuest();
    ASSERT_EQ(first.size(), 1u);
    advance(10s);
    auto again = takeSegments();
    ASSERT_FALSE(again.empty());
    EXPECT_TRUE(again[0].has(fin));
    EXPECT_EQ(again[0].sequence, first[0].sequence);
    acknowledge(g, first[0].sequence + 1);
    segmentsToGuest();
    if (c.guestEndedBefore) {
      EXPECT_EQ(socketOf(g).releases, 1u) << "lastAck ends at the ACK";
    }
  }
}

// The host socket fails: the guest gets a reset it accepts (at its rcv.nxt), and the socket
// is released once.
TEST_F(tcpCloseTest, aFailedHostSocketResetsTheGuest) {
  guestEnd g = establishedConnection();
  hostSends(g, pattern(3000));
  bytes got = guestReceives(g, 3000);
  hostSends(g, pattern(1000));
  segmentsToGuest();  // in flight, not acknowledged
  network.onTcpHostFailed(g.id, now);
  auto segments = segmentsToGuest();
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_TRUE(segments[0].has(rst));
  EXPECT_EQ(segments[0].sequence, g.gatewaySeq(4000)) << "exactly where the guest's next byte is";
  EXPECT_EQ(socketOf(g).releases, 1u);
  network.onTcpFromHost(g.id, pattern(10), now);  // late events for the socket are ignored
  EXPECT_TRUE(segmentsToGuest().empty());
  EXPECT_TRUE(gone(g));
}

// The guest's FIN arrives ahead of data still missing: the host gets the bytes, then the FIN,
// once the hole is filled.
TEST_F(tcpCloseTest, aFinAheadOfMissingDataWaitsForIt) {
  guestEnd g = establishedConnection();
  const bytes data = pattern(2000, 4);
  const std::uint32_t base = g.nextSeq;
  tcpFields late = fieldsOf(g, ack | fin);
  late.sequence = base + 1000;
  send(g, late, bytes(data.begin() + 1000, data.end()));
  auto held = segmentsToGuest();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].acknowledgment, base);
  EXPECT_TRUE(socketOf(g).received.empty());
  EXPECT_FALSE(socketOf(g).shutdownSend);

  sendData(g, bytes(data.begin(), data.begin() + 1000));
  auto filled = segmentsToGuest();
  ASSERT_EQ(filled.size(), 1u);
  EXPECT_EQ(filled[0].acknowledgment, base + 2001) << "the data and the FIN";
  EXPECT_EQ(socketOf(g).received, data);
  EXPECT_TRUE(socketOf(g).shutdownSend);
}

}  // namespace
}  // namespace tamrinet::usernet::stack
