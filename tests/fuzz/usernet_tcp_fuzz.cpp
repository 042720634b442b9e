// Fuzz target: the gateway's TCP driven from both ends. The input is a script of guest
// segments (aimed at a few flows, with numbers near the ones last seen or wild, any flags,
// options well-formed or not, bad checksums, cut headers), DNS queries over TCP to the gateway,
// and the host's answers for the connections the network asked for: connected or failed, data
// within the credit granted (or beyond it), end of stream, failure, room to write again,
// resolver answers; with polls, time steps that run the timers at their deadlines, and the
// guest's queue filling and draining. The peers in tcp_fuzz_peers.hpp check every promise.
//
// Script record: one operation byte (bit 7: poll afterwards, bit 6: the guest drains its queue
// first), a 16-bit length, that many bytes of data (cut short at the end of the input).
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_reader.hpp"
#include "tcp_fuzz_peers.hpp"

namespace {

using namespace tamrinet;
using namespace tamrinet::fuzz;

constexpr std::array<std::uint8_t, 6> guestMac = {0x02, 0x00, 0x00, 0xAA, 0xBB, 0x01};
constexpr std::array<std::uint8_t, 6> gatewayMac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};

struct destination {
  common::ipv4Address address;
  std::uint16_t port;
};

constexpr std::uint16_t floodKey = 0xF100;

// Mostly places a connection can go, a few the network must refuse.
constexpr std::array<destination, 16> destinations = {{
    {{198, 51, 100, 7}, 80},
    {{198, 51, 100, 7}, 80},
    {{198, 51, 100, 7}, 443},
    {{203, 0, 113, 9}, 22},
    {{10, 77, 0, 1}, 53},
    {{10, 77, 0, 1}, 53},
    {{10, 77, 0, 1}, 80},
    {{169, 254, 169, 254}, 80},
    {{127, 0, 0, 1}, 80},
    {{224, 0, 0, 5}, 80},
    {{255, 255, 255, 255}, 80},
    {{0, 0, 0, 0}, 80},
    {{10, 77, 0, 255}, 80},
    {{192, 0, 2, 1}, 0},
    {{198, 51, 100, 8}, 80},
    {{198, 51, 100, 9}, 80},
}};

constexpr std::array<common::ipv4Address, 4> guestAddresses = {{
    {10, 77, 0, 2}, {10, 77, 0, 2}, {10, 77, 0, 3}, {0, 0, 0, 0}}};

// Selector byte: bits 0-1 the guest's port, 2-5 the destination, 6-7 the guest's address.
tcpFlowKey flowOf(std::uint8_t selector) {
  const destination& d = destinations[(selector >> 2) & 0x0F];
  return {guestAddresses[selector >> 6], static_cast<std::uint16_t>(40000 + (selector & 3)),
          d.address, d.port};
}

std::vector<std::uint8_t> ipv4Frame(const tcpFlowKey& key, std::span<const std::uint8_t> tcp) {
  std::vector<std::uint8_t> frame(gatewayMac.begin(), gatewayMac.end());
  frame.insert(frame.end(), guestMac.begin(), guestMac.end());
  frame.insert(frame.end(), {0x08, 0x00});
  wire::ipv4Repr ip;
  ip.source = key.guestAddress;
  ip.destination = key.destinationAddress;
  ip.protocol = wire::ipProtocol::tcp;
  ip.payloadLength = tcp.size();
  frame.resize(14 + 20);
  ip.emit(std::span<std::uint8_t>(frame).subspan(14));
  frame.insert(frame.end(), tcp.begin(), tcp.end());
  return frame;
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

// TCP options in one of eight shapes, some malformed on purpose; at most 40 bytes.
std::vector<std::uint8_t> options(std::uint8_t shape, reader& in, const guestFlow& f,
                                  std::uint32_t guestClock) {
  std::vector<std::uint8_t> o;
  auto mss = [&] {
    o.insert(o.end(), {2, 4});
    put16(o, in.u16());
  };
  auto scale = [&] { o.insert(o.end(), {1, 3, 3, static_cast<std::uint8_t>(in.byte() % 16)}); };
  auto timestamp = [&] {
    o.insert(o.end(), {1, 1, 8, 10});
    put32(o, guestClock);
    put32(o, f.peerTsVal);
  };
  auto sack = [&](int blocks) {
    o.insert(o.end(), {1, 1, 5, static_cast<std::uint8_t>(2 + 8 * blocks)});
    for (int b = 0; b < blocks; ++b) {
      // Blocks near what the network sent: ahead of its last acknowledged byte.
      const std::uint32_t left = f.peerAck + in.u16();
      put32(o, left);
      put32(o, left + 1 + in.u16());
    }
  };
  switch (shape % 8) {
    case 0: break;
    case 1:  // what a SYN carries
      mss();
      o.insert(o.end(), {4, 2});
      timestamp();
      scale();
      break;
    case 2: timestamp(); break;
    case 3: sack(1 + in.byte() % 4); break;
    case 4:
      timestamp();
      sack(1 + in.byte() % 3);
      break;
    case 5: {  // garbage
      auto junk = in.take(in.byte() % 41);
      o.assign(junk.begin(), junk.end());
      break;
    }
    case 6: mss(); break;
    default:
      mss();
      scale();
      o.insert(o.end(), {1, 1, 4, 2});
      break;
  }
  o.resize(std::min<std::size_t>((o.size() + 3) / 4 * 4, 40), 0);
  return o;
}

class script {
 public:
  script() : guest_(), host_(guest_), network_(host_) {}

  void run(reader& input) {
    if ((input.byte() & 1) == 0) announce(common::ipv4Address(10, 77, 0, 2));
    while (!input.empty()) {
      const std::uint8_t operation = input.byte();
      reader in(input.take(input.u16()));
      if (operation & 0x40) host_.queued = 0;
      step(operation & 0x3F, in);
      if (operation & 0x80) network_.poll(now_);
    }
    // Memory stays bounded whatever the guest did.
    check(network_.tcpConnections() <= networkLimits::maxTcpConnections);
    check(network_.tcpBufferBytes() <= networkLimits::defaultBufferBytes);
    settle();
  }

 private:
  void step(std::uint8_t operation, reader& in) {
    switch (operation % 16) {
      case 1: dnsQuery(in); break;
      case 2: connected(in); break;
      case 3: connectFailed(in); break;
      case 4: hostData(in); break;
      case 5: hostEnded(in); break;
      case 6: hostFailed(in); break;
      case 7: writable(in); break;
      case 8: network_.poll(now_); break;
      case 9: advance(std::chrono::milliseconds(in.u16()) * 8); break;
      case 10: resolved(in); break;
      case 11:  // the guest's queue: drained, with a new high-water mark and hard limit
        host_.queued = 0;
        host_.highWater = in.byte() % 65;
        host_.hardLimit = host_.highWater + in.byte() % 64;
        break;
      case 12:
        network_.onGuestDisconnected();
        check(host_.live.empty());  // every host socket was aborted
        break;
      case 13: announce(common::ipv4Address(10, 77, 0, in.byte() % 2 + 2)); break;
      case 14: synFlood(in); break;
      default: segment(in); break;
    }
  }

  void announce(common::ipv4Address address) {
    std::vector<std::uint8_t> frame(6, 0xFF);
    frame.insert(frame.end(), guestMac.begin(), guestMac.end());
    frame.insert(frame.end(), {0x08, 0x06, 0, 1, 8, 0, 6, 4, 0, 1});
    frame.insert(frame.end(), guestMac.begin(), guestMac.end());
    auto a = address.bytes();
    frame.insert(frame.end(), a.begin(), a.end());
    frame.insert(frame.end(), 6, 0);
    frame.insert(frame.end(), {10, 77, 0, 1});
    network_.onGuestFrame(frame, now_);
  }

  std::uint32_t guestClock() const {
    return static_cast<std::uint32_t>(now_.count() / 1000000);
  }

  // One guest segment: data the record chooses, numbers chosen relative to the flow.
  void segment(reader& in) {
    const tcpFlowKey key = flowOf(in.byte());
    guestFlow& f = guest_.flow(key);
    const std::uint8_t flags = in.byte();
    const std::uint8_t modes = in.byte();
    const auto seqDelta = static_cast<std::int16_t>(in.u16());
    const auto ackDelta = static_cast<std::int16_t>(in.u16());
    const std::uint16_t window = in.u16();
    const std::uint8_t optionShape = in.byte();
    const std::uint8_t damage = in.byte();
    std::uint32_t seq = 0;
    switch (modes & 3) {
      case 0: seq = f.peerAck + static_cast<std::uint32_t>(seqDelta); break;
      case 1: seq = f.next + static_cast<std::uint32_t>(seqDelta); break;
      case 2: seq = f.peerAck; break;
      default: seq = in.u32(); break;
    }
    std::uint32_t ack = 0;
    switch ((modes >> 2) & 3) {
      case 0: ack = f.peerNext; break;
      case 1: ack = f.peerNext + static_cast<std::uint32_t>(ackDelta); break;
      case 2: ack = f.lastAck; break;  // a duplicate
      default: ack = in.u32(); break;
    }
    const std::vector<std::uint8_t> opts = options(optionShape, in, f, guestClock());
    const std::size_t payloadLength = (modes >> 4) == 0 ? 0 : in.u16() % 1600;
    send(key, seq, ack, flags, window, opts, payloadLength, damage);
  }

  void send(const tcpFlowKey& key, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
            std::uint16_t window, std::span<const std::uint8_t> opts, std::size_t payloadLength,
            std::uint8_t damage, std::span<const std::uint8_t> payload = {}) {
    const bool syn = (flags & wire::tcpFlag::syn) != 0;
    std::vector<std::uint8_t> tcp;
    put16(tcp, key.guestPort);
    put16(tcp, key.destinationPort);
    put32(tcp, seq);
    put32(tcp, ack);
    tcp.push_back(static_cast<std::uint8_t>((20 + opts.size()) / 4 << 4));
    tcp.push_back(flags);
    put16(tcp, window);
    put32(tcp, 0);  // checksum and urgent pointer
    tcp.insert(tcp.end(), opts.begin(), opts.end());
    if (payload.empty()) {
      // The guest's stream: the byte at sequence number s is always streamByte(s).
      const std::uint32_t first = seq + (syn ? 1 : 0);
      for (std::size_t i = 0; i < payloadLength; ++i) {
        tcp.push_back(streamByte(first + static_cast<std::uint32_t>(i)));
      }
    } else {
      tcp.insert(tcp.end(), payload.begin(), payload.end());
      payloadLength = payload.size();
    }
    wire::checksumAccumulator sum;
    sum.addPseudoHeader(key.guestAddress, key.destinationAddress, wire::ipProtocol::tcp,
                        tcp.size());
    sum.add(tcp);
    const std::uint16_t checksum = sum.finish();
    tcp[16] = static_cast<std::uint8_t>(checksum >> 8);
    tcp[17] = static_cast<std::uint8_t>(checksum);
    switch (damage % 16) {
      case 1: tcp[16] ^= 0x5A; break;                           // bad checksum
      case 2: tcp.resize(damage % (20 + opts.size())); break;  // header cut short
      // A data offset below the minimum (one that moves the payload's start would make the
      // guest's stream something else than it believes it sent).
      case 3: tcp[12] = static_cast<std::uint8_t>((damage >> 4) % 5 << 4); break;
      default: break;
    }

    guestFlow& f = guest_.flow(key);
    const std::uint32_t end = seq + static_cast<std::uint32_t>(payloadLength) + (syn ? 1 : 0) +
                              ((flags & wire::tcpFlag::fin) ? 1 : 0);
    if (syn || static_cast<std::int32_t>(end - f.next) > 0) f.next = end;
    if (flags & wire::tcpFlag::ack) f.lastAck = ack;
    if (flags & wire::tcpFlag::fin) f.fins.insert(end - 1);
    f.lastWindow = window;
    f.seqs.push_back(seq);

    host_.synInFlight = syn;
    host_.synKey = key;
    host_.synSeq = seq;
    network_.onGuestFrame(ipv4Frame(key, tcp), now_);
    host_.synInFlight = false;
  }

  // Length-prefixed queries to the gateway's DNS port, possibly several in a row, possibly cut.
  void dnsQuery(reader& in) {
    const std::uint8_t selector = in.byte();
    const tcpFlowKey key = flowOf(static_cast<std::uint8_t>((selector & 0xC3) | (4 << 2)));
    guestFlow& f = guest_.flow(key);
    std::vector<std::uint8_t> stream;
    for (int n = in.byte() % 3 + 1; n > 0; --n) {
      std::vector<std::uint8_t> q;
      put16(q, in.u16());
      q.insert(q.end(), {0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0});
      for (int labels = in.byte() % 4 + 1; labels > 0; --labels) {
        auto label = in.take(in.byte() % 12 + 1);
        q.push_back(static_cast<std::uint8_t>(label.size()));
        for (std::uint8_t b : label) q.push_back(static_cast<std::uint8_t>('a' + b % 26));
      }
      q.push_back(0);
      static constexpr std::uint16_t types[] = {1, 2, 5, 15, 16, 28, 33, 255};
      put16(q, types[in.byte() % 8]);
      put16(q, 1);
      put16(stream, static_cast<std::uint16_t>(q.size()));
      stream.insert(stream.end(), q.begin(), q.end());
    }
    const std::uint8_t cut = in.byte();
    if (cut & 1) stream.resize(cut % stream.size());
    if (stream.empty()) return;
    const std::vector<std::uint8_t> opts = options(selector & 0x04 ? 2 : 0, in, f, guestClock());
    send(key, f.next, f.peerNext, wire::tcpFlag::ack | wire::tcpFlag::psh, 0xFFFF, opts, 0, 0,
         stream);
  }

  // A connection whose host socket may still deliver bytes.
  static bool readable(const hostConnection& c) { return c.connected && !c.streamEnded; }

  template <class Pred>
  std::optional<tcpConnectionId> pickLive(std::uint8_t index, Pred pred) {
    std::vector<tcpConnectionId> ids;
    for (const auto& [id, c] : host_.live) {
      if (pred(c)) ids.push_back(id);
    }
    if (ids.empty()) return std::nullopt;
    return ids[index % ids.size()];
  }

  void connected(reader& in) {
    auto id = pickLive(in.byte(), [](const hostConnection& c) { return c.connecting; });
    if (!id) return;
    host_.connectAnswered(*id, true);
    host_.live.at(*id).room = in.u32();
    network_.onTcpConnected(*id, now_);
  }

  void connectFailed(reader& in) {
    auto id = pickLive(in.byte(), [](const hostConnection& c) { return c.connecting; });
    if (!id) return;
    const bool refused = (in.byte() & 1) != 0;
    host_.connectAnswered(*id, false);
    network_.onTcpConnectFailed(
        *id, refused ? tcpConnectFailure::refused : tcpConnectFailure::other,
        refused ? "connection refused" : "network is unreachable", now_);
  }

  // Host bytes: within the credit, or (when the mode says so) beyond it or to a connection the
  // network already released, which it must shrug off.
  void hostData(reader& in) {
    const std::uint8_t index = in.byte();
    const std::uint8_t mode = in.byte();
    const std::size_t wanted = in.u16();
    if (mode % 8 == 7) {
      if (auto gone = host_.anyReleased(index)) {
        std::vector<std::uint8_t> junk(wanted % 2048, 0xEE);
        network_.onTcpFromHost(*gone, junk, now_);
      }
      return;
    }
    auto id = pickLive(index, readable);
    if (!id) return;
    hostConnection& c = host_.live.at(*id);
    const std::size_t credit = static_cast<std::size_t>(c.credit);
    // A host reads no more than the room the network gives it at that moment.
    const std::size_t room = network_.tcpReadRoom(*id);
    check(room <= credit);
    const std::size_t within = std::min(wanted, room);
    const bool beyond = mode % 8 == 6 && room == credit;
    const std::size_t length = beyond ? credit + 1 + wanted % 4096 : within;
    if (length == 0) return;
    std::vector<std::uint8_t> data(length);
    for (std::size_t i = 0; i < length; ++i) {
      data[i] = streamByte(c.sentOffset + static_cast<std::uint32_t>(i));
    }
    const std::size_t taken = std::min(length, credit);
    c.credit -= static_cast<std::int64_t>(taken);
    c.sentOffset += static_cast<std::uint32_t>(taken);
    const std::uint64_t refusedBefore = network_.counters().tcpHostOverGrant;
    network_.onTcpFromHost(*id, data, now_);
    // The network takes every byte of the credit it granted and refuses only what lies beyond.
    check(network_.counters().tcpHostOverGrant == refusedBefore + (length > credit ? 1 : 0));
  }

  void hostEnded(reader& in) {
    auto id = pickLive(in.byte(), readable);
    if (!id) return;
    host_.live.at(*id).streamEnded = true;
    network_.onTcpHostEnded(*id, now_);
  }

  void hostFailed(reader& in) {
    auto id = pickLive(in.byte(), [](const hostConnection& c) { return c.connected; });
    if (!id) return;
    host_.live.at(*id).streamEnded = true;
    network_.onTcpHostFailed(*id, now_);
    check(host_.live.count(*id) == 0);  // the connection ended and its socket was released
  }

  void writable(reader& in) {
    auto id = pickLive(in.byte(), [](const hostConnection& c) { return c.connected; });
    if (!id) return;
    host_.live.at(*id).room += in.u32();
    network_.onTcpWritable(*id, now_);
  }

  void resolved(reader& in) {
    if (host_.pending.empty()) return;
    auto it = host_.pending.begin();
    std::advance(it, in.byte() % host_.pending.size());
    const lookupId id = it->first;
    if ((in.byte() & 3) != 0) host_.pending.erase(it);  // sometimes answered twice
    dnsLookupResult result;
    result.failed = (in.byte() & 1) != 0;
    for (int n = in.byte() % 6; n > 0 && !in.empty(); --n) {
      const std::uint8_t kind = in.byte();
      auto bytes = in.take(kind >> 3);
      std::string text(bytes.begin(), bytes.end());
      if (kind & 0x80) text.append(300, 'a');  // longer than a DNS name may be
      switch (kind % 4) {
        case 0: result.records.push_back({dnsType::A, common::ipv4Address(in.u32())}); break;
        case 1: result.records.push_back({dnsType::CNAME, text}); break;
        case 2: result.records.push_back({dnsType::MX, dnsMx{in.u16(), text}}); break;
        default:
          result.records.push_back({dnsType::TXT, dnsTxt{{text, std::string(4000, 'x')}}});
          break;
      }
    }
    network_.onResolved(id, result, now_);
  }

  // Many SYNs from distinct ports, their connects answered as they come: the table's bounds.
  // Costly, so behind a key the fuzzer has to find (or a seed gives it), and at most 992 SYNs
  // a record: a few records in a row reach the bound.
  void synFlood(reader& in) {
    if (in.u16() != floodKey) return;
    const std::size_t count = in.byte() % 32 * 32;
    const tcpFlowKey base = flowOf(in.byte());
    for (std::size_t i = 0; i < count; ++i) {
      tcpFlowKey key = base;
      key.guestPort = static_cast<std::uint16_t>(1024 + floodPorts_++);
      send(key, static_cast<std::uint32_t>(i * 7919), 0, wire::tcpFlag::syn, 0xFFFF, {}, 0, 0);
      for (tcpConnectionId id : std::exchange(host_.newConnects, {})) {
        auto it = host_.live.find(id);
        if (it == host_.live.end() || !it->second.connecting) continue;
        host_.connectAnswered(id, true);
        network_.onTcpConnected(id, now_);
      }
      if (host_.queued >= host_.hardLimit) host_.queued = 0;
    }
  }

  // Liveness: once the script is over the guest acknowledges everything it received, offering
  // its last window again, for eight rounds of a minute (longer than the largest retransmission
  // time-out), and each host socket takes all it is given. Unless the guest's window is zero,
  // host bytes the network took must then move toward the guest, and once all of them are
  // acknowledged the host must hold credit to read more; every guest byte the network
  // acknowledged must have reached the host socket. Nothing may wait for an event that never
  // comes.
  void settle() {
    struct waiting {
      tcpConnectionId id;
      tcpFlowKey key;
      std::uint32_t peerNext;  // where the network's bytes stood before
      std::uint32_t acked = 0;  // what the guest acknowledged last
    };
    std::vector<waiting> flows;
    for (const auto& [id, c] : host_.live) {
      const guestFlow& f = guest_.flow(c.key);
      if (!c.connected || !f.peerIss || f.lastWindow == 0 || c.key.guestAddress.value() == 0) {
        continue;
      }
      // The network takes the window from the segment furthest on in sequence (RFC 9293
      // section 3.10.7.4, SND.WL1): a guest that sent one beyond where its ACKs now stand
      // cannot move the window with them, by its own doing.
      const bool ahead = std::any_of(f.seqs.begin(), f.seqs.end(), [&](std::uint32_t s) {
        return static_cast<std::int32_t>(s - f.peerAck) > 0;
      });
      if (!ahead) flows.push_back({id, c.key, f.peerNext});
      if (flows.size() == 64) break;
    }
    if (flows.empty()) return;
    host_.highWater = 64;
    host_.hardLimit = 256;
    for (const waiting& w : flows) {
      host_.live.at(w.id).room += tcpConnection::bufferSize;
      network_.onTcpWritable(w.id, now_);
    }
    for (int round = 0; round < 8; ++round) {
      host_.queued = 0;
      // The guest answers ARP as it would (entries may have expired on the way).
      announce(common::ipv4Address(10, 77, 0, 2));
      announce(common::ipv4Address(10, 77, 0, 3));
      for (waiting& w : flows) {
        const guestFlow& f = guest_.flow(w.key);
        send(w.key, f.peerAck, f.peerNext, wire::tcpFlag::ack, f.lastWindow, {}, 0, 0);
        w.acked = f.peerNext;
      }
      network_.poll(now_);
      advance(std::chrono::seconds(61));
    }
    for (const waiting& w : flows) {
      // A connection that ended meanwhile (given up, reset) owes nothing.
      auto it = host_.live.find(w.id);
      if (it == host_.live.end()) continue;
      const hostConnection& c = it->second;
      const std::uint32_t end = *guest_.flow(w.key).peerIss + 1 + c.sentOffset;
      if (static_cast<std::int32_t>(end - w.peerNext) > 0) {
        check(guest_.flow(w.key).peerNext != w.peerNext);
      }
      if (w.acked == end && !c.streamEnded) check(c.credit > 0);
      const guestFlow& f = guest_.flow(w.key);
      const std::uint32_t taken = f.peerAck - (c.irs + 1);  // the guest's FIN counted too
      check(c.written == taken || (f.fins.count(f.peerAck - 1) == 1 && c.written + 1 == taken));
    }
  }

  // Time passes; the host runs the timers at their deadlines, as network_fixture.hpp does.
  void advance(std::chrono::nanoseconds step) {
    const instant target = now_ + step;
    for (int i = 0; i < 100000; ++i) {
      auto deadline = network_.nextDeadline();
      if (!deadline || *deadline > target) break;
      now_ = std::max(now_, *deadline);
      network_.onTimer(now_);
      auto next = network_.nextDeadline();
      check(!next || *next > now_);  // a deadline that does not move would spin the host
    }
    now_ = target;
  }

  guestView guest_;
  checkingTcpHost host_;
  virtualNetwork network_;
  instant now_ = std::chrono::seconds(1000);
  std::uint16_t floodPorts_ = 0;  // guest ports the floods used so far
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  reader input(std::span<const std::uint8_t>(data, size));
  script().run(input);
  return 0;
}
