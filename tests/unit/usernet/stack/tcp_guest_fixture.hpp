// One connection of the guest through the gateway, set up to ESTABLISHED: the guest at port
// 40000 with initial sequence number 1000 and a window of 65535 without options, the host
// socket connected. Segments are built and decoded here byte by byte.
#pragma once

#include <cstdint>
#include <vector>

#include "network_fixture.hpp"

namespace tamrinet::usernet::stack {

class tcpGuestTest : public networkTest {
 protected:
  struct flag {
    static constexpr std::uint8_t fin = 0x01, syn = 0x02, psh = 0x08, ack = 0x10;
  };
  static constexpr ipv4Address server{198, 51, 100, 7};
  static constexpr std::uint16_t guestPort = 40000;
  static constexpr std::uint32_t guestIsn = 1000;

  struct decodedSegment {
    std::uint32_t seq = 0;
    std::uint32_t ack = 0;
    std::uint8_t flags = 0;
    std::size_t length = 0;
  };

  static void put16(bytes& out, std::size_t at, std::uint16_t v) {
    out[at] = static_cast<std::uint8_t>(v >> 8);
    out[at + 1] = static_cast<std::uint8_t>(v);
  }
  static void put32(bytes& out, std::size_t at, std::uint32_t v) {
    put16(out, at, static_cast<std::uint16_t>(v >> 16));
    put16(out, at + 2, static_cast<std::uint16_t>(v));
  }

  void SetUp() override {
    announceGuest();
    guestSegment(flag::syn, guestIsn, 0);
    ASSERT_EQ(host.connects.size(), 1u);
    id = host.connects[0];
    network.onTcpConnected(id, now);
    auto synAck = takeSegments();
    ASSERT_EQ(synAck.size(), 1u);
    iss = synAck[0].seq;
    guestSegment(flag::ack, guestIsn + 1, iss + 1);
    network.poll(now);
    takeSegments();
  }

  // A segment from the guest's port 40000 to server:80, without options.
  void guestSegment(std::uint8_t flags, std::uint32_t seq, std::uint32_t ack,
                    const bytes& payload = {}, std::uint16_t window = 65535) {
    bytes tcp(20);
    put16(tcp, 0, guestPort);
    put16(tcp, 2, 80);
    put32(tcp, 4, seq);
    put32(tcp, 8, ack);
    tcp[12] = 5 << 4;
    tcp[13] = flags;
    put16(tcp, 14, window);
    tcp.insert(tcp.end(), payload.begin(), payload.end());
    bytes pseudo(12);
    put32(pseudo, 0, guestAddress.value());
    put32(pseudo, 4, server.value());
    pseudo[9] = 6;
    put16(pseudo, 10, static_cast<std::uint16_t>(tcp.size()));
    pseudo.insert(pseudo.end(), tcp.begin(), tcp.end());
    put16(tcp, 16, onesComplementChecksum(pseudo));
    ipv4Fields ip;
    ip.destination = server;
    ip.protocol = 6;
    fromGuest(ethernet(gatewayMac, guestMac, typeIpv4, ipv4(ip, tcp)));
  }

  std::vector<decodedSegment> takeSegments() {
    std::vector<decodedSegment> out;
    for (const auto& packet : takeIpv4()) {
      const bytes& t = packet.payload;
      if (packet.protocol != 6 || t.size() < 20) continue;
      auto u32 = [&](std::size_t at) {
        return std::uint32_t{t[at]} << 24 | std::uint32_t{t[at + 1]} << 16 |
               std::uint32_t{t[at + 2]} << 8 | t[at + 3];
      };
      out.push_back({u32(4), u32(8), t[13], t.size() - (t[12] >> 4) * 4u});
    }
    return out;
  }

  // The host's stream ends; the network's FIN goes out and is returned.
  decodedSegment hostEnds() {
    network.onTcpHostEnded(id, now);
    network.poll(now);
    auto segments = takeSegments();
    EXPECT_TRUE(!segments.empty() && (segments.back().flags & flag::fin));
    return segments.empty() ? decodedSegment{} : segments.back();
  }

  tcpConnectionId id;
  std::uint32_t iss = 0;
};

}  // namespace tamrinet::usernet::stack
