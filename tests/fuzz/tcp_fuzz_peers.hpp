// The two peers of usernet_tcp_fuzz around one virtual network: the guest's view of its TCP
// flows (the numbers it last saw, to aim its next segments) and a host that carries out the
// network's requests while checking the host contract of network_host.hpp. Both trap on a
// broken promise.
//
// Stream contents are checked end to end: the guest sends at sequence number s the byte
// streamByte(s), the host sends at stream offset k the byte streamByte(k), so each side can tell
// whether what reached it sits at the place it was sent from.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "usernet/stack/network.hpp"
#include "usernet/stack/tcp_connection.hpp"
#include "usernet/stack/tcp_stack.hpp"
#include "wire/checksum.hpp"
#include "wire/ethernet.hpp"
#include "wire/ipv4.hpp"
#include "wire/tcp.hpp"

namespace tamrinet::fuzz {

using namespace tamrinet::usernet::stack;
namespace wire = tamrinet::wire;

inline void check(bool condition) {
  if (!condition) __builtin_trap();
}

inline std::uint8_t streamByte(std::uint32_t position) {
  return static_cast<std::uint8_t>((position * 0x9E3779B1u) >> 24);
}

inline bool isGatewayDns(const tcpFlowKey& key) {
  return key.destinationAddress == common::ipv4Address(10, 77, 0, 1) && key.destinationPort == 53;
}

// What the guest knows of one flow, from the segments it sent and the ones it received.
struct guestFlow {
  std::uint32_t next = 0;       // one past the highest sequence number the guest sent
  std::uint32_t lastAck = 0;    // the acknowledgment number it last sent
  std::uint32_t peerNext = 0;   // one past the highest sequence number the network sent
  std::uint32_t peerAck = 0;    // the acknowledgment number the network last sent
  std::uint32_t peerTsVal = 0;  // the network's last timestamp
  std::set<std::uint32_t> fins;  // sequence numbers the guest sent a FIN at
  std::uint16_t lastWindow = 0;  // the window field of the guest's last segment
  std::vector<std::uint32_t> seqs;  // the sequence numbers of the guest's segments
  std::optional<std::uint32_t> peerIss;  // the network's initial sequence number, once seen
  std::uint8_t peerShift = 0;             // the network's window scale
  std::optional<std::uint32_t> peerRight;  // the right edge of the window it offered
};

class guestView {
 public:
  guestFlow& flow(const tcpFlowKey& key) { return flows_[key]; }

  // A connection for key begins at the host: the numbers of an earlier one no longer apply.
  void newIncarnation(const tcpFlowKey& key) { flows_[key].peerIss.reset(); }

  // One IPv4 packet the network sent toward the guest (its checksums already verified).
  void onSegment(const wire::ipv4Packet& ip, const wire::tcpPacket& segment) {
    const tcpFlowKey key{ip.destination(), segment.destinationPort(), ip.source(),
                         segment.sourcePort()};
    guestFlow& f = flows_[key];
    const std::uint32_t seq = segment.sequence();
    const bool syn = segment.has(wire::tcpFlag::syn);
    if (segment.has(wire::tcpFlag::rst)) return;
    if (syn) {
      f.peerIss = seq;
      f.peerShift = segment.options().windowScale.value_or(0);
      f.peerRight.reset();
    }
    if (segment.has(wire::tcpFlag::ack)) {
      // A window once offered is not taken back (RFC 9293 section 3.8.6.2.2), but for what
      // the scale's granularity rounds off (RFC 7323 section 2.4).
      const std::uint32_t window = std::uint32_t{segment.window()} << (syn ? 0 : f.peerShift);
      const std::uint32_t right = segment.acknowledgment() + window;
      if (f.peerRight) {
        const auto moved = static_cast<std::int32_t>(right - *f.peerRight);
        check(moved > -(std::int32_t{1} << f.peerShift));
      }
      if (!f.peerRight || static_cast<std::int32_t>(right - *f.peerRight) > 0) f.peerRight = right;
    }
    const auto payload = segment.payload();
    if (f.peerIss && !isGatewayDns(key)) {
      // Host bytes reach the guest at their stream offset, whatever the path (first send,
      // retransmission, recovery).
      for (std::size_t i = 0; i < payload.size(); ++i) {
        const std::uint32_t offset = seq + static_cast<std::uint32_t>(i) - (*f.peerIss + 1);
        check(payload[i] == streamByte(offset));
      }
    }
    const std::uint32_t end = seq + static_cast<std::uint32_t>(payload.size()) + (syn ? 1 : 0) +
                              (segment.has(wire::tcpFlag::fin) ? 1 : 0);
    if (syn || static_cast<std::int32_t>(end - f.peerNext) > 0) f.peerNext = end;
    if (segment.has(wire::tcpFlag::ack)) f.peerAck = segment.acknowledgment();
    if (auto ts = segment.options().timestamp) f.peerTsVal = ts->value;
  }

 private:
  std::unordered_map<tcpFlowKey, guestFlow, flowKeyHash> flows_;
};

// The host's side of one connection the network asked for.
struct hostConnection {
  tcpFlowKey key;
  std::uint32_t irs = 0;         // the guest's initial sequence number: its stream's origin
  bool connecting = true;        // tcpConnect not yet answered
  bool connected = false;
  bool shutdownSent = false;     // tcpShutdownSend was called
  bool streamEnded = false;      // the host told the network its stream ended or failed
  std::int64_t credit = 0;       // granted minus delivered, as the host counts it
  std::uint32_t sentOffset = 0;  // host stream bytes the network took
  std::uint64_t written = 0;     // guest bytes the socket took
  std::uint64_t room = 0;        // what the socket takes before it is full
};

class checkingTcpHost : public networkHost {
 public:
  explicit checkingTcpHost(guestView& guest) : guest_(guest) {}

  // ---- frames toward the guest: a queue with a high-water mark and a hard limit ----
  std::span<std::uint8_t> guestFrameSlot() override {
    if (queued >= hardLimit) return {};
    return slot_;
  }
  void sendGuestFrame(std::size_t length) override {
    check(length >= 14 && length <= 1514);
    check(queued < hardLimit);
    ++queued;
    checkFrame(std::span<const std::uint8_t>(slot_).first(length));
  }
  std::size_t guestQueueRoom() const override {
    return queued < highWater ? highWater - queued : 0;
  }

  // ---- UDP: the script sends none, so none may open ----
  void udpOpen(udpFlowId, const udpFlowKey&) override { check(false); }
  void udpSend(udpFlowId, std::span<const std::uint8_t>) override { check(false); }
  void udpClose(udpFlowId) override { check(false); }

  // ---- TCP ----
  void tcpConnect(tcpConnectionId id, const tcpFlowKey& key) override {
    check(id.value != 0 && live.count(id) == 0 && released_.count(id) == 0 &&
          failed_.count(id) == 0);
    const auto a = key.destinationAddress;
    const bool multicast = (a.value() >> 28) == 0xE;
    check(!a.isLinkLocal() && !a.isLoopback() && !a.isBroadcast() && !multicast &&
          (a.value() >> 24) != 0);
    // Connections begin only from the guest's SYN being handled right now.
    check(synInFlight && key == synKey);
    hostConnection c;
    c.key = key;
    c.irs = synSeq;
    live.emplace(id, c);
    newConnects.push_back(id);
    check(++connecting_ <= tcpStack::maxConnecting);
    guest_.newIncarnation(key);
  }
  std::size_t tcpSend(tcpConnectionId id, std::span<const std::uint8_t> data) override {
    hostConnection& c = opened(id);
    check(c.connected && !c.shutdownSent);
    const auto taken = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), c.room));
    for (std::size_t i = 0; i < taken; ++i) {
      // The guest's stream starts one past its SYN.
      check(data[i] == streamByte(c.irs + 1 + static_cast<std::uint32_t>(c.written + i)));
    }
    c.room -= taken;
    c.written += taken;
    return taken;
  }
  void tcpShutdownSend(tcpConnectionId id) override {
    hostConnection& c = opened(id);
    check(c.connected && !c.shutdownSent);
    // The guest's FIN is passed on right after its last byte: where the guest sent one.
    check(guest_.flow(c.key).fins.count(c.irs + 1 + static_cast<std::uint32_t>(c.written)) == 1);
    c.shutdownSent = true;
  }
  void tcpGrant(tcpConnectionId id, std::size_t bytes) override {
    hostConnection& c = opened(id);
    check(c.connected);
    c.credit += static_cast<std::int64_t>(bytes);
    // What the host may read must fit the connection's send buffer.
    check(c.credit <= static_cast<std::int64_t>(tcpConnection::bufferSize));
  }
  void tcpClose(tcpConnectionId id) override {
    if (failed_.erase(id) == 1) return;
    hostConnection& c = opened(id);
    // An orderly close comes after both directions ended: the guest's FIN passed on after its
    // last byte, and the host's stream over.
    check(c.connected && c.shutdownSent && c.streamEnded);
    release(id);
  }
  void tcpAbort(tcpConnectionId id) override {
    if (failed_.erase(id) == 1) return;
    opened(id);
    release(id);
  }

  // ---- DNS ----
  bool resolve(lookupId id, const dnsLookup& lookup) override {
    check(id.value != 0 && pending.count(id) == 0);
    pending.emplace(id, lookup);
    return true;
  }

  void diagnostic(diagnosticLevel, std::string message) override { check(!message.empty()); }
  void martianPacket(bool, sourcePosition) override {}

  // ---- bookkeeping the script uses ----
  // The host answers a connect: it stands, or it failed and the socket is gone on the host's
  // side (the network may still release the id once).
  void connectAnswered(tcpConnectionId id, bool succeeded) {
    hostConnection& c = opened(id);
    check(c.connecting);
    c.connecting = false;
    --connecting_;
    if (succeeded) {
      c.connected = true;
    } else {
      live.erase(id);
      failed_.insert(id);
    }
  }
  std::optional<tcpConnectionId> anyReleased(std::uint8_t index) const {
    if (released_.empty()) return std::nullopt;
    auto it = released_.begin();
    std::advance(it, index % released_.size());
    return *it;
  }
  std::map<tcpConnectionId, hostConnection> live;
  std::map<lookupId, dnsLookup> pending;
  std::vector<tcpConnectionId> newConnects;  // since the script last looked
  std::size_t queued = 0;
  std::size_t highWater = 64;
  std::size_t hardLimit = 256;
  // The guest segment being handled, so a tcpConnect can be matched to its SYN.
  bool synInFlight = false;
  tcpFlowKey synKey;
  std::uint32_t synSeq = 0;

 private:
  hostConnection& opened(tcpConnectionId id) {
    auto it = live.find(id);
    check(it != live.end());
    return it->second;
  }
  void release(tcpConnectionId id) {
    if (live.at(id).connecting) --connecting_;
    live.erase(id);
    released_.insert(id);
  }

  // Every frame is a well-formed Ethernet frame from the gateway; TCP inside IPv4 has a valid
  // header checksum and a TCP checksum that verifies.
  void checkFrame(std::span<const std::uint8_t> frame) {
    auto eth = wire::ethernetFrame::check(frame);
    check(static_cast<bool>(eth));
    check(eth->source() == wire::macAddress({0x52, 0x54, 0x00, 0x12, 0x34, 0x56}));
    if (eth->etherType() != wire::etherType::ipv4) return;
    auto ip = wire::ipv4Packet::check(eth->payload());
    check(static_cast<bool>(ip));
    check(wire::internetChecksum(ip->header()) == 0);
    if (ip->protocol() != wire::ipProtocol::tcp) return;
    check(!ip->isFragment());
    auto segment = wire::tcpPacket::check(ip->payload());
    check(static_cast<bool>(segment));
    check(segment->checksumValid(ip->source(), ip->destination()));
    guest_.onSegment(*ip, *segment);
    if (segment->has(wire::tcpFlag::fin) && !segment->has(wire::tcpFlag::rst)) {
      checkFin(ip->destination(), ip->source(), *segment);
    }
  }

  // Our FIN toward the guest comes only after the host's stream ended, right after its last byte.
  void checkFin(common::ipv4Address guest, common::ipv4Address peer,
                const wire::tcpPacket& segment) {
    const tcpFlowKey key{guest, segment.destinationPort(), peer, segment.sourcePort()};
    if (isGatewayDns(key)) return;
    for (const auto& [id, c] : live) {
      if (!(c.key == key)) continue;
      check(c.streamEnded);
      const auto iss = guest_.flow(key).peerIss;
      const auto payload = static_cast<std::uint32_t>(segment.payload().size());
      if (iss) check(segment.sequence() + payload == *iss + 1 + c.sentOffset);
    }
  }

  guestView& guest_;
  std::array<std::uint8_t, 1514> slot_{};
  std::set<tcpConnectionId> released_;
  std::set<tcpConnectionId> failed_;
  std::size_t connecting_ = 0;  // connects not yet answered, closed or aborted
};

}  // namespace tamrinet::fuzz
