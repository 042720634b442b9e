// The end of a connection: the guest's last bytes and its FIN reach the host socket before the
// socket is released, whichever side closed first and however slowly the socket takes them.
#include <cstdint>
#include <limits>

#include "network_fixture.hpp"

namespace tamrinet::usernet::stack {
namespace {

namespace flag {
constexpr std::uint8_t fin = 0x01, syn = 0x02, psh = 0x08, ack = 0x10;
}

constexpr ipv4Address server{198, 51, 100, 7};
constexpr std::uint16_t guestPort = 40000;
constexpr std::uint32_t guestIsn = 1000;

void put16(bytes& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v >> 8);
  out[at + 1] = static_cast<std::uint8_t>(v);
}
void put32(bytes& out, std::size_t at, std::uint32_t v) {
  put16(out, at, static_cast<std::uint16_t>(v >> 16));
  put16(out, at + 2, static_cast<std::uint16_t>(v));
}

struct decodedSegment {
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint8_t flags = 0;
  std::size_t length = 0;
};

class tcpLastBytesTest : public networkTest {
 protected:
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
                    const bytes& payload = {}) {
    bytes tcp(20);
    put16(tcp, 0, guestPort);
    put16(tcp, 2, 80);
    put32(tcp, 4, seq);
    put32(tcp, 8, ack);
    tcp[12] = 5 << 4;
    tcp[13] = flags;
    put16(tcp, 14, 65535);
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

TEST_F(tcpLastBytesTest, lastBytesAndFinAfterOurFinAckedReachTheHostBeforeTheClose) {
  // Our FIN first (FIN-WAIT-2), then the guest's last bytes and FIN in one segment: TIME-WAIT
  // begins at once, yet the bytes are still only in the receive buffer.
  const decodedSegment ourFin = hostEnds();
  guestSegment(flag::ack, guestIsn + 1, ourFin.seq + 1);
  const bytes last = pattern(300);
  guestSegment(flag::ack | flag::psh | flag::fin, guestIsn + 1, ourFin.seq + 1, last);
  network.poll(now);

  const auto& socket = host.sockets[id.value];
  EXPECT_EQ(socket.received, last);
  EXPECT_TRUE(socket.shutdownSend);
  EXPECT_TRUE(socket.closed);
  EXPECT_FALSE(socket.aborted);
}

TEST_F(tcpLastBytesTest, aSlowHostSocketGetsTheGuestsLastBytesBeforeItIsReleased) {
  // The guest closes first while the host socket takes nothing; the host then ends too and
  // the guest acknowledges our FIN (LAST-ACK done): the bytes still wait for the socket.
  host.sendRoom = 0;
  const bytes last = pattern(300);
  guestSegment(flag::ack | flag::psh | flag::fin, guestIsn + 1, iss + 1, last);
  network.poll(now);
  const decodedSegment ourFin = hostEnds();
  guestSegment(flag::ack, guestIsn + 1 + 300 + 1, ourFin.seq + 1);
  network.poll(now);
  advance(30s);  // longer than TIME-WAIT: a socket still writing is not given up on

  const auto& socket = host.sockets[id.value];
  EXPECT_FALSE(socket.closed || socket.aborted);
  EXPECT_EQ(network.tcpConnections(), 1u);

  host.sendRoom = std::numeric_limits<std::size_t>::max();
  network.onTcpWritable(id, now);
  EXPECT_EQ(socket.received, last);
  EXPECT_TRUE(socket.shutdownSend);
  EXPECT_TRUE(socket.closed);
  EXPECT_FALSE(socket.aborted);

  advance(5s);  // TIME-WAIT ends
  EXPECT_EQ(network.tcpConnections(), 0u);
}

}  // namespace
}  // namespace tamrinet::usernet::stack
