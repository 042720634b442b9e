// Connections the host opens toward the guest: our SYN and its retransmission, the guest's
// SYN-ACK agreeing to options, its reset or its silence, and the connection relayed and closed
// like any other once established.
#include "tcp_fixture.hpp"
#include "usernet/stack/tcp_connection.hpp"
#include "usernet/stack/tcp_stack.hpp"

namespace tamrinet::usernet::stack {
namespace {

using testsupport::tcpFlags::ack;
using testsupport::tcpFlags::rst;
using testsupport::tcpFlags::syn;

constexpr std::uint16_t guestListenPort = 22;

// What the guest answers our SYN with.
struct synAckOptions {
  std::optional<std::uint16_t> mss = 1460;
  std::optional<std::uint8_t> windowScale = 7;
  bool sackPermitted = true;
  bool timestamps = true;
  std::uint16_t window = 65535;  // never scaled in a SYN-ACK
  std::uint32_t iss = 0x20000000;
};

class tcpActiveOpenTest : public tcpTest {
 protected:
  // The host opens a connection to the guest's port; the SYN is taken and checked, and the
  // guest's end of it recorded (its peer is the gateway's address and port).
  guestEnd openFromHost(std::uint16_t port = guestListenPort) {
    guestEnd g;
    auto id = network.openTcpToGuest(guestAddress, port, now);
    EXPECT_TRUE(id.has_value());
    if (id) g.id = *id;
    g.port = port;
    g.destination = gatewayAddress;
    auto segments = takeSegments();
    EXPECT_EQ(segments.size(), 1u);
    if (segments.size() != 1) return g;
    const decodedTcp& s = segments[0];
    EXPECT_EQ(s.flags, syn);
    EXPECT_EQ(s.destinationPort, port);
    g.destinationPort = s.sourcePort;
    g.gatewayIss = s.sequence;
    g.received = s.sequence + 1;
    return g;
  }

  // The guest's SYN-ACK to g's SYN; the guest's numbers and what was agreed go into g.
  void synAck(guestEnd& g, const synAckOptions& o = {}) {
    g.nextSeq = o.iss;
    g.window = o.window;
    tcpFields f = fieldsOf(g, syn | ack);
    f.options.mss = o.mss;
    f.options.windowScale = o.windowScale;
    f.options.sackPermitted = o.sackPermitted;
    if (o.timestamps) f.options.timestamp = tcpTimestampOption{guestClock(), lastGatewayTs};
    send(g, f);
    g.nextSeq = o.iss + 1;
    g.timestamps = o.timestamps;
    g.sack = o.sackPermitted;
    g.gatewayShift = o.windowScale ? tcpConnection::windowShift : 0;
    if (o.windowScale) g.window = static_cast<std::uint16_t>(o.window >> *o.windowScale);
  }

  // Opened and answered: the handshake's ACK is taken.
  guestEnd establishedFromHost(const synAckOptions& o = {}) {
    guestEnd g = openFromHost();
    synAck(g, o);
    auto segments = segmentsToGuest();
    EXPECT_EQ(segments.size(), 1u);
    if (!segments.empty()) {
      EXPECT_EQ(segments[0].flags, ack);
      EXPECT_EQ(segments[0].acknowledgment, o.iss + 1);
      g.windowEdge = edgeOf(g, segments[0]);
    }
    return g;
  }

  std::size_t synsIn(const std::vector<decodedTcp>& segments, const guestEnd& g) {
    std::size_t n = 0;
    for (const auto& s : segments) {
      EXPECT_EQ(s.flags, syn);
      EXPECT_EQ(s.sequence, g.gatewayIss) << "a SYN sent again keeps its number";
      ++n;
    }
    return n;
  }
};

TEST_F(tcpActiveOpenTest, theSynComesFromAPortOfTheGatewayAndOffersEveryOption) {
  auto id = network.openTcpToGuest(guestAddress, guestListenPort, now);
  ASSERT_TRUE(id);
  auto packets = takeIpv4();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].source, gatewayAddress);
  auto s = decodeTcp(packets[0].source, packets[0].destination, packets[0].payload);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->checksumValid);
  EXPECT_EQ(s->flags, syn);
  EXPECT_GE(s->sourcePort, 49152);
  EXPECT_EQ(s->destinationPort, guestListenPort);
  EXPECT_EQ(s->mss, gatewayMss);
  EXPECT_EQ(s->windowScale, tcpConnection::windowShift);
  EXPECT_TRUE(s->sackPermitted);
  EXPECT_TRUE(s->timestamp.has_value());
  EXPECT_GT(s->window, 0);
  EXPECT_TRUE(host.connects.empty()) << "the host's socket stands already";
  EXPECT_EQ(network.counters().tcpOpensToGuest, 1u);

  // A second connection to the same port of the guest is a flow of its own.
  guestEnd second = openFromHost();
  EXPECT_NE(second.destinationPort, s->sourcePort);
  EXPECT_NE(second.id, *id);
}

TEST_F(tcpActiveOpenTest, noConnectionToAnAddressOutsideTheGuestNetwork) {
  const ipv4Address refused[] = {{10, 77, 0, 1}, {10, 77, 0, 0}, {10, 77, 0, 255},
                                 {10, 77, 1, 2}, {198, 51, 100, 7}};
  for (ipv4Address a : refused) {
    SCOPED_TRACE(a.toString());
    EXPECT_FALSE(network.openTcpToGuest(a, guestListenPort, now));
  }
  EXPECT_FALSE(network.openTcpToGuest(guestAddress, 0, now));
  EXPECT_TRUE(host.takeFrames().empty());
}

// Opens waiting for the guest's answer are bounded; an answered or refused one makes room.
TEST_F(tcpActiveOpenTest, opensWaitingForTheGuestAreBounded) {
  std::vector<guestEnd> waiting;
  for (std::size_t i = 0; i < tcpStack::maxOpening; ++i) waiting.push_back(openFromHost());
  EXPECT_FALSE(network.openTcpToGuest(guestAddress, guestListenPort, now));
  EXPECT_EQ(network.counters().tcpOpensOverLimit, 1u);
  EXPECT_TRUE(takeSegments().empty());

  synAck(waiting[0]);
  segmentsToGuest();
  openFromHost();  // the answered open left the table: one more place
  EXPECT_FALSE(network.openTcpToGuest(guestAddress, guestListenPort, now));
  network.abortTcp(waiting[1].id, now);
  takeSegments();
  openFromHost();
  EXPECT_EQ(network.counters().tcpOpensOverLimit, 2u);
}

// What the SYN-ACK agrees to decides the segments that follow: their size, their options and
// the scale of the windows both ways.
TEST_F(tcpActiveOpenTest, theSynAckDecidesTheOptions) {
  struct optionsCase {
    const char* name;
    synAckOptions answer;
    std::size_t segmentSize;  // payload of a full segment toward the guest
  };
  synAckOptions none;
  none.mss.reset();
  none.windowScale.reset();
  none.sackPermitted = false;
  none.timestamps = false;
  none.window = 60000;
  synAckOptions smallMss;
  smallMss.mss = 1000;
  const optionsCase cases[] = {
      {"every option", {}, gatewayMss - 12u},
      {"no option at all", none, 536},
      {"a smaller MSS", smallMss, 1000 - 12u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    guestEnd g = establishedFromHost(c.answer);
    EXPECT_EQ(network.counters().tcpConnectionsOpened, static_cast<std::uint64_t>(&c - cases) + 1);
    ASSERT_GT(creditOf(g), 0u) << "the host socket is read once the guest has answered";

    hostSends(g, pattern(3 * c.segmentSize, 5));
    auto segments = segmentsToGuest();
    ASSERT_EQ(segments.size(), 3u);
    for (const auto& s : segments) {
      EXPECT_EQ(s.payload.size(), c.segmentSize);
      EXPECT_EQ(s.timestamp.has_value(), c.answer.timestamps);
      EXPECT_EQ(s.acknowledgment, c.answer.iss + 1);
    }
    EXPECT_EQ(streamOf(g, segments), pattern(3 * c.segmentSize, 5));
    // Our window: the whole receive buffer, scaled only when the guest scales too.
    const std::uint32_t offered = edgeOf(g, segments.back()) - segments.back().acknowledgment;
    if (c.answer.windowScale) {
      EXPECT_EQ(offered, tcpConnection::bufferSize);
    } else {
      EXPECT_EQ(offered, 65535u);
    }
  }
}

TEST_F(tcpActiveOpenTest, anEstablishedConnectionCarriesBothWays) {
  guestEnd g = establishedFromHost();
  // More than one window: the host reads as the guest's ACKs give it credit.
  const bytes down = pattern(300000, 3);
  bytes got;
  std::size_t sent = 0;
  for (int round = 0; round < 1000 && got.size() < down.size(); ++round) {
    const std::size_t want = std::min(creditOf(g), down.size() - sent);
    if (want > 0) {
      hostSends(g, bytes(down.begin() + static_cast<std::ptrdiff_t>(sent),
                         down.begin() + static_cast<std::ptrdiff_t>(sent + want)));
      sent += want;
    }
    const bytes more = guestReceives(g, down.size() - got.size());
    got.insert(got.end(), more.begin(), more.end());
  }
  EXPECT_EQ(got, down);

  const bytes up = pattern(5000, 4);
  sendData(g, bytes(up.begin(), up.begin() + 1400));
  sendData(g, bytes(up.begin() + 1400, up.end()));
  segmentsToGuest();
  EXPECT_EQ(socketOf(g).received, up);
}

// The guest's window bounds what the host may read for it, from the SYN-ACK on.
TEST_F(tcpActiveOpenTest, theGuestsWindowBoundsTheHostsCredit) {
  synAckOptions narrow;
  narrow.windowScale.reset();
  narrow.window = 3000;
  guestEnd g = establishedFromHost(narrow);
  EXPECT_EQ(creditOf(g), 3000u);

  hostSends(g, pattern(3000, 6));
  auto segments = segmentsToGuest();
  EXPECT_EQ(streamOf(g, segments), pattern(3000, 6));
  EXPECT_EQ(creditOf(g), 0u);
  // Taken, but the window stays shut: a segment's worth at most, for the probe of the window.
  g.window = 0;
  acknowledge(g, g.gatewaySeq(3000));
  segmentsToGuest();
  EXPECT_LE(creditOf(g), g.fullSegment());
  g.window = 2000;
  acknowledge(g, g.gatewaySeq(3000));
  segmentsToGuest();
  EXPECT_EQ(creditOf(g), 2000u);
}

TEST_F(tcpActiveOpenTest, theSynGoesAgainUntilTheGuestAnswersOrTheOpenTimeOutPasses) {
  guestEnd g = openFromHost();
  // RFC 6298: 1 s, then doubling: SYNs at 0 (taken), 1, 3 and 7 s.
  std::size_t syns = 0;
  for (int second = 1; second < 10; ++second) {
    advance(1s);
    syns += synsIn(takeSegments(), g);
    EXPECT_FALSE(socketOf(g).aborted) << "at " << second << " s";
  }
  EXPECT_EQ(syns, 3u);
  advance(1s);
  EXPECT_TRUE(takeSegments().empty());
  EXPECT_TRUE(socketOf(g).aborted) << "no answer in 10 s: the host's peer is reset";
  EXPECT_EQ(socketOf(g).releases, 1u);
  EXPECT_EQ(network.counters().tcpOpensUnanswered, 1u);
  EXPECT_EQ(network.tcpConnections(), 0u);

  // A late SYN-ACK finds no connection.
  synAck(g);
  auto segments = segmentsToGuest();
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_TRUE(segments[0].has(rst));
}

TEST_F(tcpActiveOpenTest, aSynAckAfterARetransmissionStillEstablishes) {
  guestEnd g = openFromHost();
  advance(1s);
  EXPECT_EQ(synsIn(takeSegments(), g), 1u);
  synAck(g);
  auto segments = segmentsToGuest();
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].flags, ack);
  advance(20s);
  EXPECT_FALSE(socketOf(g).aborted) << "the open time-out no longer applies";
  EXPECT_TRUE(takeSegments().empty());
}

// Only a reset that acknowledges our SYN refuses it; the host's peer is reset at once.
TEST_F(tcpActiveOpenTest, theGuestsResetRefusesTheConnection) {
  struct resetCase {
    const char* name;
    std::uint8_t flags;
    std::uint32_t ackOffset;  // from our ISS
    bool refuses;
  };
  const resetCase cases[] = {
      {"a reset acknowledging the SYN", rst | ack, 1, true},
      {"a reset without an ACK", rst, 0, false},
      {"a reset acknowledging something else", rst | ack, 7, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    guestEnd g = openFromHost();
    g.nextSeq = 0;
    tcpFields f = fieldsOf(g, c.flags);
    f.acknowledgment = g.gatewayIss + c.ackOffset;
    send(g, f);
    EXPECT_TRUE(segmentsToGuest().empty()) << "a reset is never answered";
    EXPECT_EQ(socketOf(g).aborted, c.refuses);
    if (!c.refuses) {
      advance(1s);
      EXPECT_EQ(synsIn(takeSegments(), g), 1u) << "still waiting for the guest";
      network.abortTcp(g.id, now);
      takeSegments();
    }
  }
  EXPECT_EQ(network.counters().tcpOpensRefused, 1u);
}

TEST_F(tcpActiveOpenTest, aSynAckOfSomethingNeverSentIsAnsweredWithAReset) {
  guestEnd g = openFromHost();
  g.received = g.gatewayIss + 5;
  synAck(g);
  auto segments = segmentsToGuest();
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].flags, rst);
  EXPECT_EQ(segments[0].sequence, g.gatewayIss + 5);
  EXPECT_FALSE(socketOf(g).aborted);

  // The right answer still establishes the connection.
  g.received = g.gatewayIss + 1;
  synAck(g);
  segments = segmentsToGuest();
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].flags, ack);
  EXPECT_GT(creditOf(g), 0u);
}

// Either side may end first; the host socket is shut for sending at the guest's FIN, and closed
// once both directions ended.
TEST_F(tcpActiveOpenTest, anEstablishedConnectionClosesEitherWay) {
  for (bool guestFirst : {true, false}) {
    SCOPED_TRACE(guestFirst ? "the guest ends first" : "the host ends first");
    guestEnd g = establishedFromHost();
    if (guestFirst) {
      sendFin(g);
      segmentsToGuest();
      EXPECT_TRUE(socketOf(g).shutdownSend);
      network.onTcpHostEnded(g.id, now);
      guestReceives(g, 1);
      EXPECT_TRUE(g.finReceived);
    } else {
      network.onTcpHostEnded(g.id, now);
      guestReceives(g, 1);
      EXPECT_TRUE(g.finReceived);
      EXPECT_FALSE(socketOf(g).shutdownSend);
      sendFin(g);
      segmentsToGuest();
      EXPECT_TRUE(socketOf(g).shutdownSend);
    }
    advance(5s);
    EXPECT_TRUE(socketOf(g).closed);
    EXPECT_FALSE(socketOf(g).aborted);
    EXPECT_EQ(socketOf(g).releases, 1u);
  }
  EXPECT_EQ(network.tcpConnections(), 0u);
}

// The host ends a connection of its own making (a forward deleted): a reset the guest takes.
TEST_F(tcpActiveOpenTest, anAbortResetsTheGuestAndTheHostSocket) {
  guestEnd opening = openFromHost();
  network.abortTcp(opening.id, now);
  auto segments = takeSegments();
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].flags, rst);
  EXPECT_EQ(segments[0].sequence, opening.gatewayIss + 1) << "what the guest expects after our SYN";
  EXPECT_TRUE(socketOf(opening).aborted);

  guestEnd g = establishedFromHost();
  hostSends(g, pattern(100, 1));
  segmentsToGuest();  // in flight, not acknowledged
  network.abortTcp(g.id, now);
  segments = takeSegments();
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_TRUE(segments[0].has(rst));
  EXPECT_EQ(segments[0].sequence, g.gatewaySeq(100));
  EXPECT_EQ(segments[0].acknowledgment, g.nextSeq);
  EXPECT_TRUE(socketOf(g).aborted);
  EXPECT_EQ(socketOf(g).releases, 1u);
  EXPECT_EQ(network.tcpConnections(), 0u);
}

}  // namespace
}  // namespace tamrinet::usernet::stack
