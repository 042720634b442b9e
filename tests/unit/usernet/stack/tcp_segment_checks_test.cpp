// What the gateway's TCP makes of segments it should not trust: resets and SYNs judged by
// RFC 5961, ACK numbers ahead of or far behind the send window, malformed headers and options.
#include "tcp_fixture.hpp"

namespace tamrinet::usernet::stack {
namespace {

using testsupport::tcpFlags::ack;
using testsupport::tcpFlags::psh;
using testsupport::tcpFlags::rst;
using testsupport::tcpFlags::syn;

class tcpSegmentChecksTest : public tcpTest {
 protected:
  // Whether the connection still relays: a byte from the guest reaches the host socket.
  bool stillRelays(guestEnd& g) {
    const std::size_t before = socketOf(g).received.size();
    sendData(g, bytes{0x42});
    segmentsToGuest();
    return socketOf(g).received.size() == before + 1;
  }
};

// RFC 5961 section 3.2 for RST and 4.2 for SYN: only a reset at exactly rcv.nxt ends the
// connection; one elsewhere in the window, and any SYN, gets a challenge ACK; outside the
// window nothing is answered.
TEST_F(tcpSegmentChecksTest, resetsAndSynsAreJudgedByTheirSequenceNumber) {
  enum class outcome { accepted, challenged, ignored };
  struct controlCase {
    const char* name;
    std::uint8_t flags;
    std::int64_t offset;  // from rcv.nxt; the window is 65535 bytes (the SYN-ACK's)
    outcome expected;
  };
  const controlCase cases[] = {
      {"RST at rcv.nxt", rst, 0, outcome::accepted},
      {"RST|ACK at rcv.nxt", rst | ack, 0, outcome::accepted},
      {"RST one past rcv.nxt", rst, 1, outcome::challenged},
      {"RST at the window's last byte", rst, 65534, outcome::challenged},
      {"RST at the window's right edge", rst, 65535, outcome::ignored},
      {"RST one before rcv.nxt", rst, -1, outcome::ignored},
      {"RST half the sequence space away", rst, 0x80000000LL, outcome::ignored},
      {"SYN at rcv.nxt", syn, 0, outcome::challenged},
      {"SYN|ACK in the window", syn | ack, 100, outcome::challenged},
  };
  std::uint16_t port = 40000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    synOptions o;
    o.iss = 0xFFFFFFF0;  // the window spans the wrap
    guestEnd g = establishedConnection(o, ++port);
    tcpFields f = fieldsOf(g, c.flags);
    f.sequence = g.nextSeq + static_cast<std::uint32_t>(c.offset);
    send(g, f);
    auto segments = segmentsToGuest();
    switch (c.expected) {
      case outcome::accepted:
        EXPECT_TRUE(segments.empty());
        EXPECT_TRUE(socketOf(g).aborted);
        EXPECT_FALSE(stillRelays(g));
        break;
      case outcome::challenged:
        ASSERT_EQ(segments.size(), 1u);
        EXPECT_EQ(segments[0].flags & (ack | rst | syn), ack);
        EXPECT_EQ(segments[0].acknowledgment, g.nextSeq);
        EXPECT_EQ(segments[0].sequence, g.gatewaySeq(0));
        EXPECT_FALSE(socketOf(g).aborted);
        EXPECT_TRUE(stillRelays(g));
        break;
      case outcome::ignored:
        EXPECT_TRUE(segments.empty());
        EXPECT_FALSE(socketOf(g).aborted);
        EXPECT_TRUE(stillRelays(g));
        break;
    }
  }
}

// A segment with data whose ACK number is off: ahead of anything sent, it is answered with an
// ACK and dropped (RFC 9293 section 3.10.7.4); far behind snd.una (RFC 5961 section 5.2) too;
// a duplicate within reach is an ordinary old ACK and its data is taken.
TEST_F(tcpSegmentChecksTest, wildAckNumbersDropTheSegment) {
  struct ackCase {
    const char* name;
    std::int64_t ack;  // from the first byte still in flight (1000 bytes are)
    bool taken;
  };
  const ackCase cases[] = {
      {"acknowledges part of the flight", 500, true},
      {"acknowledges all of it", 1000, true},
      {"one past anything sent", 1001, false},
      {"far ahead", 0x10000000, false},
      {"an old duplicate", -2000, true},
      {"far behind", -0x20000000LL, false},
  };
  std::uint16_t port = 40000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    guestEnd g = establishedConnection({}, ++port);
    hostSends(g, pattern(3000));
    EXPECT_EQ(guestReceives(g, 3000).size(), 3000u);
    hostSends(g, pattern(1000));
    ASSERT_EQ(segmentsToGuest().size(), 1u);

    tcpFields f = fieldsOf(g, ack | psh);
    f.acknowledgment = g.gatewaySeq(3000) + static_cast<std::uint32_t>(c.ack);
    const bytes data = pattern(100, 7);
    send(g, f, data);
    auto segments = segmentsToGuest();
    EXPECT_EQ(socketOf(g).received, c.taken ? data : bytes{});
    ASSERT_EQ(segments.size(), 1u) << "an ACK either way";
    EXPECT_EQ(segments[0].acknowledgment, g.nextSeq + (c.taken ? 100u : 0u));
    if (c.taken) g.nextSeq += 100;
    EXPECT_TRUE(stillRelays(g));
  }
}

// Headers that do not hold together are dropped and counted, on a new connection and on an
// established one alike.
TEST_F(tcpSegmentChecksTest, malformedHeadersAreDroppedAndCounted) {
  struct headerCase {
    const char* name;
    std::optional<std::uint8_t> dataOffset;
    std::size_t keep;  // bytes of the segment kept (0: all)
  };
  const headerCase cases[] = {
      {"data offset 4", 4, 0},
      {"data offset 0", 0, 0},
      {"data offset past the segment", 15, 0},
      {"shorter than a header", std::nullopt, 19},
      {"empty", std::nullopt, 0},
  };
  guestEnd established = establishedConnection();
  std::uint64_t malformed = network.counters().tcpMalformed;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::uint8_t flags : {syn, std::uint8_t(ack | psh)}) {
      guestEnd g = flags == syn ? guestEnd{} : established;
      g.port = flags == syn ? 41000 : established.port;
      tcpFields f = fieldsOf(g, flags);
      f.dataOffset = c.dataOffset;
      bytes segment = tcpSegment(guestAddress, serverAddress, f, pattern(10));
      if (c.keep || !c.dataOffset) segment.resize(c.keep);
      ipv4Fields ip;
      ip.source = guestAddress;
      ip.destination = serverAddress;
      ip.protocol = 6;
      fromGuest(ethernet(gatewayMac, guestMac, typeIpv4, ipv4(ip, segment)));
      EXPECT_TRUE(segmentsToGuest().empty());
      EXPECT_EQ(network.counters().tcpMalformed, ++malformed);
    }
  }
  EXPECT_EQ(host.connects.size(), 1u);
  EXPECT_TRUE(socketOf(established).received.empty());
  EXPECT_TRUE(stillRelays(established));
}

// Options that are cut short, too long or of a wrong length: the SYN still opens a connection,
// the options before the damage count, and what the gateway sends is well formed.
TEST_F(tcpSegmentChecksTest, damagedOptionsInASynAreReadUpToTheDamage) {
  struct optionCase {
    const char* name;
    bytes raw;                                // after an MSS option of 1000
    std::optional<std::uint8_t> windowScale;  // read from them
  };
  const optionCase cases[] = {
      {"an option of length 0", {8, 0, 1, 1}, std::nullopt},
      {"an option of length 1", {3, 1, 1, 1}, std::nullopt},
      {"a timestamp running past the header", {8, 10, 1, 2, 3, 4}, std::nullopt},
      {"an unknown option running past the header", {99, 200, 0, 0}, std::nullopt},
      {"a kind without its length byte", {1, 1, 1, 3}, std::nullopt},
      {"an MSS of length 3, then window scale 5", {2, 3, 7, 3, 3, 5}, 5},
      {"a SACK block of length 3", {5, 3, 0}, std::nullopt},
      {"window scale 200 is taken as 14", {3, 3, 200}, 14},
      {"thirty-six NOPs", bytes(36, 1), std::nullopt},
  };
  std::uint16_t port = 40000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    guestEnd g;
    g.port = ++port;
    g.offered = plainSyn();
    g.nextSeq = g.offered.iss;
    tcpFields f = fieldsOf(g, syn);
    f.options.mss = 1000;
    f.options.raw = c.raw;
    send(g, f);
    ASSERT_FALSE(host.connects.empty());
    g.id = host.connects.back();
    g.nextSeq = g.offered.iss + 1;
    network.onTcpConnected(g.id, now);
    takeSynAck(g);  // checks the SYN-ACK is well formed
    EXPECT_EQ(g.gatewayShift != 0, c.windowScale.has_value());

    // The guest's window field is read with the shift it offered.
    g.window = c.windowScale ? static_cast<std::uint16_t>(4) : 65535;
    acknowledge(g, g.received);
    hostSends(g, pattern(std::min<std::size_t>(creditOf(g), 4000)));
    auto data = segmentsToGuest();
    ASSERT_FALSE(data.empty());
    for (const auto& s : data) EXPECT_LE(s.payload.size(), 1000u) << "the MSS before the damage";
    if (c.windowScale) {
      std::size_t sent = 0;
      for (const auto& s : data) sent += s.payload.size();
      EXPECT_EQ(sent, std::min<std::size_t>(4000, std::size_t{4} << *c.windowScale));
    }
  }
}

// SACK blocks that do not describe what was sent are ignored; a block that does, three
// segments above the first one, marks that one lost at once (RFC 6675 IsLost).
TEST_F(tcpSegmentChecksTest, sackBlocksOutsideTheFlightAreIgnored) {
  struct blockCase {
    const char* name;
    std::int64_t left;  // from the first byte in flight (5 segments are)
    std::int64_t right;
    bool recovery;
  };
  const blockCase cases[] = {
      {"three segments above the first", 1448, 4 * 1448, true},
      {"beyond anything sent", 5 * 1448, 20 * 1448, false},
      {"reaching past anything sent", 1448, 6 * 1448, false},
      {"reversed", 4 * 1448, 1 * 1448, false},
      {"below snd.una", -3000, 0, false},
      {"the whole sequence space", 0x40000000LL, -0x40000000LL, false},
  };
  std::uint16_t port = 40000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    guestEnd g = establishedConnection({}, ++port);
    const auto recoveries = network.counters().tcpFastRetransmits;
    hostSends(g, pattern(5 * 1448));
    ASSERT_EQ(segmentsToGuest().size(), 5u);
    const std::uint32_t una = g.gatewaySeq(0);
    acknowledge(
        g, una,
        {{una + static_cast<std::uint32_t>(c.left), una + static_cast<std::uint32_t>(c.right)}});
    auto segments = segmentsToGuest();
    if (c.recovery) {
      ASSERT_EQ(segments.size(), 1u);
      EXPECT_EQ(segments[0].sequence, una);
    } else {
      EXPECT_TRUE(segments.empty());
    }
    EXPECT_EQ(network.counters().tcpFastRetransmits - recoveries, c.recovery ? 1u : 0u);
  }
}

}  // namespace
}  // namespace tamrinet::usernet::stack
