// Opening connections: the host connects first, failures become resets, a bound on attempts
// waiting for the host, and the options the SYN-ACK agrees to.
#include "tcp_fixture.hpp"

namespace tamrinet::usernet::stack {
namespace {

using testsupport::tcpFlags::ack;
using testsupport::tcpFlags::rst;
using testsupport::tcpFlags::syn;

class tcpHandshakeTest : public tcpTest {};

// The events come one at a time, so each effect has a single cause: the SYN gives one host
// connect, the wait gives nothing, onTcpConnected gives the SYN-ACK, and the guest's ACK gives the
// host its first read credit.
TEST_F(tcpHandshakeTest, theSynAckWaitsForTheHostConnectionAndComesFromTheDestination) {
  guestEnd g = sendSyn();
  ASSERT_EQ(host.connects.size(), 1u);
  EXPECT_EQ(socketOf(g).key, (tcpFlowKey{guestAddress, 40000, serverAddress, serverPort}));
  advance(5s);  // however long the host takes, the guest hears nothing
  EXPECT_TRUE(segmentsToGuest().empty());

  network.onTcpConnected(g.id, now);
  // Taken straight after onTcpConnected, with no poll in between, so a SYN-ACK held back for a
  // later flush would fail here.
  auto packets = takeIpv4();
  ASSERT_EQ(packets.size(), 1u) << "the SYN-ACK goes out as soon as the host is connected";
  EXPECT_EQ(packets[0].source, serverAddress);
  auto synAck = decodeTcp(packets[0].source, packets[0].destination, packets[0].payload);
  ASSERT_TRUE(synAck);
  EXPECT_EQ(synAck->flags, syn | ack);
  EXPECT_EQ(synAck->sourcePort, serverPort);
  EXPECT_EQ(synAck->destinationPort, 40000);
  // A SYN uses up one sequence number, so the acknowledgment is one past the guest's ISS although
  // no data was sent.
  EXPECT_EQ(synAck->acknowledgment, g.offered.iss + 1);
  EXPECT_TRUE(synAck->checksumValid);
  EXPECT_EQ(socketOf(g).granted, 0u) << "no host data before the handshake completes";

  // This test decodes the SYN-ACK itself instead of calling takeSynAck, so it must record the
  // gateway's ISS and the timestamp agreement in g before building the ACK from it.
  g.gatewayIss = synAck->sequence;
  g.timestamps = synAck->timestamp.has_value();
  acknowledge(g, synAck->sequence + 1);
  EXPECT_TRUE(segmentsToGuest().empty());
  EXPECT_GT(socketOf(g).granted, 0u) << "the host may read once the guest's window is known";
  EXPECT_EQ(network.counters().tcpConnectionsOpened, 1u);
}

// The failure kind decides whether the user is told: a refusal is only passed on to the guest,
// while the other failures also produce one error line made of the destination and the cause. The
// guest sees the same reset in each case.
TEST_F(tcpHandshakeTest, aFailedHostConnectionResetsTheGuest) {
  struct failureCase {
    const char* name;
    tcpConnectFailure failure;
    const char* cause;
    const char* line;  // the diagnostic expected, or none
  };
  const failureCase cases[] = {
      {"refused", tcpConnectFailure::refused, "connection refused", nullptr},
      {"timed out", tcpConnectFailure::other, "connection timed out",
       "cannot connect to 198.51.100.7:8080: connection timed out"},
      {"unreachable", tcpConnectFailure::other, "network is unreachable",
       "cannot connect to 198.51.100.7:8080: network is unreachable"},
  };
  std::uint16_t port = 41000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The host is shared by the cases, so lines left by an earlier one would upset the exact count
    // below.
    host.diagnostics.clear();
    guestEnd g = sendSyn({}, ++port);
    network.onTcpConnectFailed(g.id, c.failure, c.cause, now);
    auto segments = segmentsToGuest();
    ASSERT_EQ(segments.size(), 1u);
    // A guest still waiting for its SYN-ACK accepts a reset only if it acknowledges the SYN, so
    // both the ACK flag and the number iss + 1 are needed to end its attempt.
    EXPECT_EQ(segments[0].flags, rst | ack);
    EXPECT_EQ(segments[0].acknowledgment, g.offered.iss + 1) << "the reset acknowledges the SYN";
    EXPECT_EQ(segments[0].sourcePort, serverPort);
    EXPECT_EQ(segments[0].destinationPort, port);
    if (c.line) {
      ASSERT_EQ(host.diagnostics.size(), 1u);
      EXPECT_EQ(host.diagnostics[0].level, diagnosticLevel::error);
      EXPECT_EQ(host.diagnostics[0].message, c.line);
    } else {
      EXPECT_TRUE(host.diagnostics.empty());
    }
    // The attempt is over: a late answer is ignored and the next SYN starts afresh.
    network.onTcpConnected(g.id, now);
    EXPECT_TRUE(segmentsToGuest().empty());
    const std::size_t connects = host.connects.size();
    // The same port makes this the same flow as the failed one. Were the old attempt still on
    // record, the SYN would count as a repeat and start no connect. This second attempt is never
    // answered, so each case leaves one waiting; three stay well under the bound of ten.
    guestEnd again = sendSyn({}, port);
    EXPECT_EQ(host.connects.size(), connects + 1);
    EXPECT_NE(again.id, g.id);
  }
}

TEST_F(tcpHandshakeTest, linkLocalDestinationsAreResetWithoutAHostConnection) {
  guestEnd g = sendSyn({}, 40000, ipv4Address(169, 254, 169, 254), 80);
  EXPECT_TRUE(host.connects.empty());
  auto packets = takeIpv4();  // at once, not at the flush point
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].source, ipv4Address(169, 254, 169, 254));
  auto reset = decodeTcp(packets[0].source, packets[0].destination, packets[0].payload);
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->flags, rst | ack);
  EXPECT_EQ(reset->acknowledgment, g.offered.iss + 1);
  EXPECT_EQ(reset->sourcePort, 80);
  EXPECT_EQ(network.counters().tcpLinkLocalRefused, 1u);
}

// No connection to or from an address no host can have: no connect, no answer, counted.
TEST_F(tcpHandshakeTest, synsWithImpossibleAddressesAreDropped) {
  struct addressCase {
    const char* name;
    ipv4Address source;
    ipv4Address destination;
  };
  // Each case pairs one impossible address with one valid one, so a check on only the source or
  // only the destination would fail some of them.
  const addressCase cases[] = {
      {"to the broadcast address", guestAddress, ipv4Address(255, 255, 255, 255)},
      {"to the subnet's broadcast address", guestAddress, ipv4Address(10, 77, 0, 255)},
      {"to a multicast group", guestAddress, ipv4Address(224, 0, 0, 1)},
      {"to this network", guestAddress, ipv4Address(0, 0, 0, 5)},
      {"from the unspecified address", ipv4Address(0, 0, 0, 0), serverAddress},
      {"from the subnet's broadcast address", ipv4Address(10, 77, 0, 255), serverAddress},
  };
  std::uint64_t refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The source address varies here, so the frame is built directly rather than through sendSyn.
    tcpFields f;
    f.sourcePort = 40000;
    f.destinationPort = 80;
    f.sequence = 0x10000000;
    f.flags = tcpFlags::syn;
    network.onGuestFrame(guestTcpFrame(c.source, c.destination, f), now);
    // Polling first gives a reply held for the flush its chance to appear; without it the empty
    // checks could pass too early.
    network.poll(now);
    EXPECT_TRUE(host.connects.empty());
    EXPECT_TRUE(host.takeFrames().empty());
    // The counter runs on across the cases, so the expected value goes from 1 to 6, exactly one
    // per SYN.
    EXPECT_EQ(network.counters().tcpRefusedDestination, ++refused);
  }
}

// The bound is on attempts still waiting for the host, not on open connections. Ports 40000 to
// 40009 fill it, and each SYN that starts nothing after that is counted as ignored.
TEST_F(tcpHandshakeTest, atMostTenAttemptsWaitForTheHost) {
  std::vector<guestEnd> waiting;
  for (std::uint16_t i = 0; i < 10; ++i) waiting.push_back(sendSyn({}, 40000 + i));
  ASSERT_EQ(host.connects.size(), 10u);

  sendSyn({}, 40010);  // an eleventh
  // Port 40003 already has a connect under way, so its repeated SYN must not start a second one.
  // With the eleventh attempt this makes the two ignored SYNs counted below.
  sendSyn({}, 40003);  // a waiting attempt's SYN again
  EXPECT_EQ(host.connects.size(), 10u);
  EXPECT_TRUE(segmentsToGuest().empty()) << "ignored, not reset: the guest will try again";
  EXPECT_EQ(network.counters().tcpAttemptsIgnored, 2u);

  // DNS over TCP to the gateway needs no host connection and is not held back.
  sendSyn({}, 40020, gatewayAddress, 53);
  auto synAck = takeSegments();
  ASSERT_EQ(synAck.size(), 1u);
  EXPECT_EQ(synAck[0].flags, syn | ack);

  // One attempt ends (connected), so one more may wait.
  network.onTcpConnected(waiting[0].id, now);
  // Drains the SYN-ACK of the attempt that just connected.
  takeSegments();
  // Port 40010 was ignored before, and ignoring it left nothing behind, so its SYN now counts as
  // new: nine waiting plus this one is ten again, and eleven connects in total. The SYN from 40011
  // is therefore ignored once more.
  guestEnd eleventh = sendSyn({}, 40010);
  EXPECT_EQ(host.connects.size(), 11u);
  EXPECT_EQ(socketOf(eleventh).key.guestPort, 40010);
  sendSyn({}, 40011);
  EXPECT_EQ(host.connects.size(), 11u);
}

// No SYN-ACK has gone out yet, so the reset arrives while the host connect is still pending. It
// must abort that socket, and the late success must not bring the flow back.
TEST_F(tcpHandshakeTest, theGuestMayGiveUpAnAttemptWithAReset) {
  guestEnd g = sendSyn();
  tcpFields f = fieldsOf(g, rst);
  send(g, f);
  EXPECT_TRUE(socketOf(g).aborted);
  EXPECT_TRUE(segmentsToGuest().empty());
  network.onTcpConnected(g.id, now);  // the host's answer comes too late
  EXPECT_TRUE(segmentsToGuest().empty());
}

// What each SYN gets in the SYN-ACK, and the segment size the gateway then sends with.
TEST_F(tcpHandshakeTest, theSynAckAgreesOnlyToWhatTheSynOffered) {
  struct optionCase {
    const char* name;
    synOptions offered;
    std::size_t segmentSize;  // payload of a full data segment toward the guest
  };
  // Starts from a SYN without options and applies one change, so each case shows exactly what it
  // offers.
  auto with = [](auto change) {
    synOptions o = plainSyn();
    change(o);
    return o;
  };
  // The segment size is the smaller of the guest's MSS and the link's 1460, with 536 assumed when
  // the SYN names none. Timestamps then take 12 bytes of every segment (10 and two NOPs): 1460
  // gives 1448, 1000 gives 988, 536 gives 524.
  const optionCase cases[] = {
      {"all four", synOptions{}, 1448},
      {"none: 536-byte segments", plainSyn(), 536},
      {"MSS 1000", with([](synOptions& o) { o.mss = 1000; }), 1000},
      {"MSS 1000 with timestamps", with([](synOptions& o) {
         o.mss = 1000;
         o.timestamps = true;
       }),
       988},
      {"MSS above the link's", with([](synOptions& o) { o.mss = 9000; }), 1460},
      {"MSS above the link's with timestamps", with([](synOptions& o) {
         o.mss = 9000;
         o.timestamps = true;
       }),
       1448},
      {"window scale 0 only", with([](synOptions& o) {
         o.mss = 1460;
         // A shift of 0 is still an offer: the option is present, so the gateway may scale its own
         // window even though the guest's stays unscaled.
         o.windowScale = 0;
       }),
       1460},
      {"SACK only", with([](synOptions& o) {
         o.mss = 1460;
         o.sackPermitted = true;
       }),
       1460},
      {"timestamps only", with([](synOptions& o) { o.timestamps = true; }), 524},
  };
  std::uint16_t port = 42000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    guestEnd g = sendSyn(c.offered, ++port);
    network.onTcpConnected(g.id, now);
    auto segments = takeSegments();
    ASSERT_EQ(segments.size(), 1u);
    const decodedTcp& synAck = segments[0];
    // The MSS is not negotiated: the gateway states its own in every SYN-ACK, even to a guest that
    // sent none. The three options after it appear only if offered.
    EXPECT_EQ(synAck.mss, gatewayMss);
    EXPECT_EQ(synAck.windowScale.has_value(), c.offered.windowScale.has_value());
    EXPECT_EQ(synAck.sackPermitted, c.offered.sackPermitted);
    ASSERT_EQ(synAck.timestamp.has_value(), c.offered.timestamps);
    if (c.offered.timestamps) {
      // No time passes between the SYN and this check, so the guest's clock still reads what the
      // SYN carried.
      EXPECT_EQ(synAck.timestamp->echo, guestClock()) << "TSecr echoes the SYN's TSval";
    }

    g.gatewayIss = synAck.sequence;
    g.timestamps = c.offered.timestamps;
    // Without the option the shift is 0, and the window field counts plain bytes.
    g.gatewayShift = synAck.windowScale.value_or(0);
    acknowledge(g, synAck.sequence + 1);
    hostSends(g, pattern(3 * c.segmentSize, 9));
    auto data = segmentsToGuest();
    ASSERT_EQ(data.size(), 3u);
    for (const auto& s : data) {
      EXPECT_EQ(s.payload.size(), c.segmentSize);
      EXPECT_EQ(s.timestamp.has_value(), c.offered.timestamps);
      EXPECT_FALSE(s.mss || s.windowScale || s.sackPermitted) << "options of the SYN only";
      // The window the gateway offers is scaled when both sides agreed, and then larger
      // than 16 bits could say.
      const std::size_t offered = std::size_t{s.window} << g.gatewayShift;
      if (c.offered.windowScale) {
        EXPECT_GT(offered, 65535u);
      } else {
        EXPECT_LE(offered, 65535u);
      }
    }
    // Sizes alone would not show a swapped or repeated segment, so the joined stream is compared
    // too.
    EXPECT_EQ(streamOf(g, data), pattern(3 * c.segmentSize, 9));
  }
}

// The guest's window field is scaled by its own shift only when both sides sent the option.
TEST_F(tcpHandshakeTest, theGuestsWindowIsReadWithItsScale) {
  struct scaleCase {
    const char* name;
    std::optional<std::uint8_t> guestShift;
    std::uint16_t field;
    std::size_t windowBytes;
  };
  // Field times two to the shift gives the window: 8 << 7 and 1024 << 0 are both 1024, and 1 << 14
  // is 16384.
  const scaleCase cases[] = {
      {"shift 7", 7, 8, 1024},
      {"shift 0", 0, 1024, 1024},
      {"no scaling", std::nullopt, 1024, 1024},
      {"shift 14", 14, 1, 16384},
  };
  std::uint16_t port = 43000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    synOptions o = plainSyn();
    o.mss = 512;  // two full segments fill a 1024-byte window
    o.windowScale = c.guestShift;
    guestEnd g = sendSyn(o, ++port);
    network.onTcpConnected(g.id, now);
    takeSynAck(g);
    // Set only now because the window in a SYN is never scaled; the ACK below is the first segment
    // whose field the shift applies to.
    g.window = c.field;
    acknowledge(g, g.received);
    hostSends(g, pattern(std::min<std::size_t>(creditOf(g), 20000)));
    std::size_t sent = 0;
    for (const auto& s : segmentsToGuest()) sent += s.payload.size();
    // The 1024-byte windows let out two segments. The 16384-byte one is larger than ten segments
    // of 512, so there the initial congestion window stops the gateway at 5120.
    EXPECT_EQ(sent, std::min<std::size_t>(c.windowBytes, 10 * 512))
        << "a window or the initial congestion window";
  }
}

TEST_F(tcpHandshakeTest, aLostSynAckIsSentAgainWithBackOffUntilTheGuestGivesNoSign) {
  guestEnd g = sendSyn();
  network.onTcpConnected(g.id, now);
  takeSynAck(g);
  const std::uint32_t iss = g.gatewayIss;

  // The guest's SYN again: the SYN-ACK is repeated at once.
  tcpFields again = fieldsOf(g, syn);
  // A repeated SYN carries the original sequence number and acknowledges nothing, so both fields
  // are put back to what the first SYN had.
  again.sequence = g.offered.iss;
  again.acknowledgment = 0;
  send(g, again);
  auto repeated = segmentsToGuest();
  ASSERT_EQ(repeated.size(), 1u);
  EXPECT_EQ(repeated[0].flags, syn | ack);
  // The ISS must not change: the guest may already have received the first SYN-ACK and would then
  // acknowledge the old number.
  EXPECT_EQ(repeated[0].sequence, iss);

  // Then silence: each retransmission waits twice as long as the one before.
  std::chrono::milliseconds wait = 1000ms;
  // Five retransmissions come after waits of 1, 2, 4, 8 and 16 s. Stepping to 1 ms before each
  // deadline and then onto it pins the time exactly. The loop leaves a wait of 32 s, and when that
  // runs out the gateway gives up, 63 s after the first SYN-ACK.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    advance(wait - 1ms);
    EXPECT_TRUE(takeSegments().empty());
    advance(1ms);
    auto segments = takeSegments();
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].flags, syn | ack);
    EXPECT_EQ(segments[0].sequence, iss);
    wait *= 2;
  }
  advance(wait);
  EXPECT_TRUE(socketOf(g).aborted) << "the guest is gone: the host connection is given up";
  EXPECT_EQ(network.counters().tcpGaveUp, 1u);
}

// The ACK that completes the handshake: with data on it, or acknowledging something never sent.
TEST_F(tcpHandshakeTest, theThirdSegmentOfTheHandshakeIsCheckedAndMayCarryData) {
  struct thirdCase {
    const char* name;
    std::uint32_t ackOffset;  // from the gateway's ISS; 1 acknowledges the SYN-ACK
    bool withData;
    bool reset;  // answered with a reset, the connection left waiting
  };
  // Only ISS + 1 completes the handshake. One less leaves the SYN-ACK unacknowledged, and anything
  // more covers bytes the gateway never sent.
  const thirdCase cases[] = {
      {"a pure ACK", 1, false, false},
      {"the first data, its pure ACK lost", 1, true, false},
      {"an ACK of the ISS itself", 0, false, true},
      {"an ACK beyond the SYN-ACK", 1000, true, true},
  };
  std::uint16_t port = 44000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    guestEnd g = sendSyn({}, ++port);
    network.onTcpConnected(g.id, now);
    takeSynAck(g);
    tcpFields f = fieldsOf(g, c.withData ? ack | testsupport::tcpFlags::psh : ack);
    f.acknowledgment = g.gatewayIss + c.ackOffset;
    const bytes data = c.withData ? pattern(300) : bytes{};
    send(g, f, data);
    auto segments = segmentsToGuest();
    if (c.reset) {
      ASSERT_EQ(segments.size(), 1u);
      // The RST stands alone, without the ACK flag used when a connect fails: the guest's segment
      // had an ACK, and the reset takes its sequence number from that.
      EXPECT_EQ(segments[0].flags, rst);
      EXPECT_EQ(segments[0].sequence, f.acknowledgment) << "the reset takes the ACK's number";
      // In the last case the refused segment carried 300 bytes, and none of them may reach the
      // host.
      EXPECT_TRUE(socketOf(g).received.empty());
      EXPECT_FALSE(socketOf(g).aborted) << "the handshake may still complete";
      // A correct ACK after the reset still completes the handshake, which the credit check at the
      // end of the loop confirms.
      acknowledge(g, g.received);
      segmentsToGuest();
    } else {
      EXPECT_EQ(socketOf(g).received, data);
      if (c.withData) {
        ASSERT_EQ(segments.size(), 1u);
        // send() leaves g.nextSeq where it was, unlike sendData, so the 300 bytes are added here.
        EXPECT_EQ(segments[0].acknowledgment, g.nextSeq + 300);
      } else {
        EXPECT_TRUE(segments.empty());
      }
    }
    // Credit stays at 0 until the handshake completes, so any credit shows that the connection is
    // established, in the reset cases too.
    EXPECT_GT(socketOf(g).granted, 0u) << "established";
  }
}

}  // namespace
}  // namespace tamrinet::usernet::stack
