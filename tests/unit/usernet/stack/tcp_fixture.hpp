// The gateway's TCP driven segment by segment: the test plays the guest (segments built by
// tests/support/tcp_segments, independent of the stack's wire code) and the host sockets (the
// recording host), with a fake clock. Helpers are named by the state they leave a connection in.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "network_fixture.hpp"
#include "support/tcp_segments.hpp"

namespace tamrinet::usernet::stack {

inline constexpr ipv4Address serverAddress{198, 51, 100, 7};
inline constexpr std::uint16_t serverPort = 8080;
// The MSS the gateway announces: a 1500-byte MTU less 40 bytes of headers.
inline constexpr std::uint16_t gatewayMss = 1460;

// What the guest offers in its SYN.
struct synOptions {
  std::optional<std::uint16_t> mss = 1460;
  std::optional<std::uint8_t> windowScale = 7;
  bool sackPermitted = true;
  bool timestamps = true;
  std::uint16_t window = 65535;  // never scaled in a SYN
  std::uint32_t iss = 0x10000000;
};

inline synOptions plainSyn() {
  synOptions o;
  o.mss.reset();
  o.windowScale.reset();
  o.sackPermitted = false;
  o.timestamps = false;
  return o;
}

// The guest's end of one connection, as the test drives it.
struct guestEnd {
  std::uint16_t port = 40000;
  ipv4Address destination = serverAddress;
  std::uint16_t destinationPort = serverPort;
  synOptions offered;
  tcpConnectionId id;
  std::uint32_t nextSeq = 0;      // the guest's snd.nxt
  std::uint32_t received = 0;     // the guest's rcv.nxt: what its ACKs carry
  std::uint32_t gatewayIss = 0;   // from the SYN-ACK
  std::uint8_t gatewayShift = 0;  // the window scale the SYN-ACK announced (0: none)
  std::uint32_t windowEdge = 0;   // right edge of the window the gateway offered, as last seen
  bool timestamps = false;        // agreed in the handshake
  bool sack = false;
  bool finReceived = false;      // the gateway's FIN reached the guest
  std::uint16_t window = 65535;  // the window field of the guest's next segments

  // The sequence number of the gateway's byte `offset` (0: the first data byte).
  std::uint32_t gatewaySeq(std::uint32_t offset) const { return gatewayIss + 1 + offset; }
  // The guest's payload size in a full segment (the gateway's MSS less the timestamps).
  std::size_t fullSegment() const { return gatewayMss - (timestamps ? 12u : 0u); }
};

class tcpTest : public networkTest {
 protected:
  explicit tcpTest(const networkLimits& limits = {}) : networkTest(limits) {}
  void SetUp() override { announceGuest(); }

  // ---- the guest's segments ----

  // Fields of the guest's next segment on g: its numbers, window and timestamp.
  tcpFields fieldsOf(const guestEnd& g, std::uint8_t flags = tcpFlags::ack) const {
    tcpFields f;
    f.sourcePort = g.port;
    f.destinationPort = g.destinationPort;
    f.sequence = g.nextSeq;
    f.acknowledgment = (flags & tcpFlags::ack) ? g.received : 0;
    f.flags = flags;
    f.window = g.window;
    if (g.timestamps) f.options.timestamp = tcpTimestampOption{guestClock(), lastGatewayTs};
    return f;
  }
  void send(const guestEnd& g, const tcpFields& fields, const bytes& payload = {}) {
    fromGuest(guestTcpFrame(guestAddress, g.destination, fields, payload));
  }
  // In-order data (and flags) from the guest; the guest's snd.nxt moves on.
  void sendData(guestEnd& g, const bytes& payload,
                std::uint8_t flags = tcpFlags::ack | tcpFlags::psh) {
    send(g, fieldsOf(g, flags), payload);
    g.nextSeq += static_cast<std::uint32_t>(payload.size()) + ((flags & tcpFlags::fin) ? 1 : 0);
  }
  void sendFin(guestEnd& g) { sendData(g, {}, tcpFlags::fin | tcpFlags::ack); }
  // A pure ACK of everything up to `ack` (the guest's rcv.nxt moves there), with SACK blocks.
  void acknowledge(guestEnd& g, std::uint32_t ack, std::vector<sackBlock> sack = {}) {
    g.received = ack;
    tcpFields f = fieldsOf(g);
    f.options.sack = std::move(sack);
    send(g, f);
  }

  // ---- what reaches the guest ----

  // The TCP segments sent to the guest since the last take, each checked: a well formed frame
  // to the guest, a valid checksum, well formed options.
  std::vector<decodedTcp> takeSegments() {
    std::vector<decodedTcp> out;
    for (const decodedIpv4& packet : takeIpv4()) {
      EXPECT_EQ(packet.protocol, 6);
      EXPECT_EQ(packet.destination, guestAddress);
      auto segment = decodeTcp(packet.source, packet.destination, packet.payload);
      if (!segment) {
        ADD_FAILURE() << "not a TCP segment";
        continue;
      }
      EXPECT_TRUE(segment->checksumValid);
      EXPECT_TRUE(segment->optionsWellFormed);
      if (segment->timestamp) lastGatewayTs = segment->timestamp->value;
      out.push_back(std::move(*segment));
    }
    return out;
  }
  // The flush point, then what it sent.
  std::vector<decodedTcp> segmentsToGuest() {
    network.poll(now);
    return takeSegments();
  }

  // ---- handshakes ----

  // The guest's SYN; the host is asked to connect (not answered yet).
  guestEnd sendSyn(synOptions o = {}, std::uint16_t port = 40000,
                   ipv4Address destination = serverAddress,
                   std::uint16_t destinationPort = serverPort) {
    guestEnd g;
    g.port = port;
    g.destination = destination;
    g.destinationPort = destinationPort;
    g.offered = o;
    g.nextSeq = o.iss;
    g.window = o.window;
    tcpFields f = fieldsOf(g, tcpFlags::syn);
    f.options.mss = o.mss;
    f.options.windowScale = o.windowScale;
    f.options.sackPermitted = o.sackPermitted;
    if (o.timestamps) f.options.timestamp = tcpTimestampOption{guestClock(), 0};
    const std::size_t connectsBefore = host.connects.size();
    send(g, f);
    g.nextSeq = o.iss + 1;
    if (host.connects.size() > connectsBefore) g.id = host.connects.back();
    return g;
  }

  // Takes the SYN-ACK just sent and records the gateway's side of the handshake in g.
  void takeSynAck(guestEnd& g) {
    auto segments = takeSegments();
    ASSERT_EQ(segments.size(), 1u);
    const decodedTcp& s = segments[0];
    ASSERT_EQ(s.flags, tcpFlags::syn | tcpFlags::ack);
    ASSERT_EQ(s.acknowledgment, g.offered.iss + 1);
    g.gatewayIss = s.sequence;
    g.received = s.sequence + 1;
    g.gatewayShift = s.windowScale.value_or(0);
    g.windowEdge = s.acknowledgment + s.window;  // a SYN's window is never scaled
    g.timestamps = s.timestamp.has_value();
    g.sack = s.sackPermitted;
    if (g.offered.windowScale && s.windowScale) {
      g.window = static_cast<std::uint16_t>(g.offered.window >> *g.offered.windowScale);
    }
  }

  // SYN, the host connects, SYN-ACK, the guest's ACK: an established connection with nothing
  // in flight either way. The guest's window field is its SYN window, scaled by its shift.
  guestEnd establishedConnection(synOptions o = {}, std::uint16_t port = 40000,
                                 ipv4Address destination = serverAddress,
                                 std::uint16_t destinationPort = serverPort) {
    guestEnd g = sendSyn(o, port, destination, destinationPort);
    EXPECT_NE(g.id, tcpConnectionId{});
    network.onTcpConnected(g.id, now);
    network.poll(now);
    takeSynAck(g);
    acknowledge(g, g.received);
    EXPECT_TRUE(segmentsToGuest().empty()) << "nothing follows the handshake's ACK";
    return g;
  }

  // The right edge of the window a segment of the gateway offers.
  static std::uint32_t edgeOf(const guestEnd& g, const decodedTcp& s) {
    return s.acknowledgment + (std::uint32_t{s.window} << g.gatewayShift);
  }

  // ---- the host socket ----

  recordingNetworkHost::tcpSocket& socketOf(const guestEnd& g) { return host.sockets[g.id.value]; }
  // Credit the host has left (granted less what it already passed on).
  std::size_t creditOf(const guestEnd& g) { return socketOf(g).granted - hostSent[g.id.value]; }
  // The host socket reads data (within its credit) and passes it on.
  void hostSends(const guestEnd& g, const bytes& data) {
    ASSERT_LE(data.size(), creditOf(g)) << "the host never reads beyond its credit";
    ASSERT_LE(data.size(), network.tcpReadRoom(g.id)) << "nor beyond the room it is given";
    hostSent[g.id.value] += data.size();
    network.onTcpFromHost(g.id, data, now);
  }

  // ---- a sender's view of the gateway's data ----

  // The payloads in order of their sequence numbers, each byte once, from offset 0.
  static bytes streamOf(const guestEnd& g, const std::vector<decodedTcp>& segments) {
    std::map<std::uint32_t, const decodedTcp*> byOffset;
    for (const auto& s : segments) {
      if (!s.payload.empty()) byOffset[s.sequence - g.gatewaySeq(0)] = &s;
    }
    bytes out;
    for (const auto& [offset, s] : byOffset) {
      if (offset > out.size()) break;
      const std::size_t skip = out.size() - offset;
      if (skip < s->payload.size())
        out.insert(out.end(), s->payload.begin() + skip, s->payload.end());
    }
    return out;
  }

  // The guest takes in-order data (and a FIN) as it comes, acknowledging after each flush,
  // until `count` bytes arrived or a flush brings nothing new. Returns the bytes, in order.
  bytes guestReceives(guestEnd& g, std::size_t count) {
    bytes got;
    for (int round = 0; round < 10000 && got.size() < count; ++round) {
      bool progress = false;
      for (const auto& s : segmentsToGuest()) {
        if (s.sequence != g.received) continue;
        got.insert(got.end(), s.payload.begin(), s.payload.end());
        g.received += static_cast<std::uint32_t>(s.payload.size());
        if (s.has(tcpFlags::fin)) {
          g.finReceived = true;
          g.received += 1;
        }
        progress = progress || s.length() > 0;
      }
      if (!progress) break;
      acknowledge(g, g.received);
    }
    return got;
  }

  std::uint32_t guestClock() const {
    return static_cast<std::uint32_t>(
               std::chrono::duration_cast<std::chrono::milliseconds>(now).count()) +
           777;
  }

  std::uint32_t lastGatewayTs = 0;                // the TSval the guest echoes
  std::map<std::uint32_t, std::size_t> hostSent;  // bytes each host socket passed on
};

}  // namespace tamrinet::usernet::stack
