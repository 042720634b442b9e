#include <fstream>
#include <string>

#include "network_fixture.hpp"

namespace tamrinet::usernet::stack {
namespace {

class ipv4InputTest : public networkTest {
 protected:
  void SetUp() override { announceGuest(); }

  bytes ping(const ipv4Fields& fields, const bytes& data = pattern(24)) {
    ipv4Fields f = fields;
    f.protocol = 1;
    return ipv4(f, icmpEcho(8, 0x77, 1, data));
  }

  void send(const bytes& packet) { fromGuest(ethernet(gatewayMac, guestMac, typeIpv4, packet)); }
};

TEST_F(ipv4InputTest, malformedHeadersAreDroppedAndCountedByReason) {
  const bytes good = ping({});
  send(good);
  ASSERT_EQ(takeIpv4().size(), 1u) << "the unchanged packet is answered";

  struct variant {
    const char* name;
    std::size_t byte;
    std::uint8_t value;
    std::size_t cutTo;  // 0: keep
    std::uint64_t networkCounters::*counter;
  };
  const variant variants[] = {
      {"19 bytes", 0, 0x45, 19, &networkCounters::ipv4Truncated},
      {"version 6", 0, 0x65, 0, &networkCounters::ipv4BadVersion},
      {"IHL 4", 0, 0x44, 0, &networkCounters::ipv4BadHeaderLength},
      {"IHL 15 past the packet", 0, 0x4F, 0, &networkCounters::ipv4BadHeaderLength},
      {"total length 19", 3, 19, 0, &networkCounters::ipv4BadTotalLength},
      {"total length past the frame", 3, 200, 0, &networkCounters::ipv4BadTotalLength},
  };
  for (const auto& v : variants) {
    bytes packet = good;
    packet[v.byte] = v.value;
    if (v.cutTo) packet.resize(v.cutTo);
    std::uint64_t before = network.counters().*v.counter;
    send(packet);
    EXPECT_TRUE(host.takeFrames().empty()) << v.name;
    EXPECT_EQ(network.counters().*v.counter, before + 1) << v.name;
  }
}

TEST_F(ipv4InputTest, headerChecksumsAreNotVerified) {
  bytes packet = ping({});
  packet[10] ^= 0xFF;
  send(packet);
  EXPECT_EQ(takeIpv4().size(), 1u);
}

TEST_F(ipv4InputTest, optionsAreSkippedAndPaddingAfterTheTotalLengthIgnored) {
  ipv4Fields f;
  f.options = {0x94, 0x04, 0x00, 0x00, 0x01, 0x01, 0x01, 0x00};  // router alert, NOPs, end
  bytes packet = ping(f, pattern(10));
  packet.resize(packet.size() + 18, 0xAB);  // trailing bytes the card may add
  send(packet);
  auto replies = takeIpv4();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].payload, icmpEcho(0, 0x77, 1, pattern(10)));
}

TEST_F(ipv4InputTest, loopbackAddressesAreDroppedWithARateLimitedLinePerKind) {
  ipv4Fields fromLoopback;
  fromLoopback.source = ipv4Address(127, 0, 0, 1);
  ipv4Fields toLoopback;
  toLoopback.destination = ipv4Address(127, 1, 2, 3);

  send(ping(fromLoopback));
  send(ping(fromLoopback));
  send(ping(toLoopback));
  advance(59s);
  send(ping(fromLoopback));
  send(ping(toLoopback));
  EXPECT_EQ(host.martians, (std::vector<bool>{true, false}));
  advance(1s);
  send(ping(fromLoopback));
  send(ping(toLoopback));
  EXPECT_EQ(host.martians, (std::vector<bool>{true, false, true, false}));
  // The line's source position is a file of the stack that exists, at a line inside it.
  ASSERT_FALSE(host.martianPositions.empty());
  const std::string& position = host.martianPositions.front();
  const std::string file = position.substr(0, position.find(':'));
  std::ifstream source(std::string(TAMRINET_SOURCE_DIR "/src/usernet/stack/") + file);
  ASSERT_TRUE(source.is_open()) << position;
  const int line = std::stoi(position.substr(file.size() + 1));
  int lines = 0;
  for (std::string text; std::getline(source, text);) ++lines;
  EXPECT_GT(line, 0);
  EXPECT_LE(line, lines);

  // Not only ICMP: no host socket is opened toward loopback either.
  toLoopback.protocol = 17;
  send(ipv4(toLoopback, udp(guestAddress, toLoopback.destination, 4000, 53, pattern(4))));
  EXPECT_TRUE(host.opened.empty());
  EXPECT_TRUE(host.takeFrames().empty());
  EXPECT_EQ(network.counters().ipv4Martian, 8u);
}

TEST_F(ipv4InputTest, otherProtocolsAndTruncatedTcpAreDropped) {
  ipv4Fields gre;
  gre.protocol = 47;
  send(ipv4(gre, pattern(20)));
  ipv4Fields tcp;
  tcp.protocol = 6;
  tcp.destination = ipv4Address(192, 0, 2, 80);
  send(ipv4(tcp, pattern(10)));
  EXPECT_TRUE(host.takeFrames().empty());
  EXPECT_TRUE(host.opened.empty());
  EXPECT_EQ(network.counters().ipv4UnknownProtocol, 1u);
  EXPECT_EQ(network.counters().tcpMalformed, 1u);
}

}  // namespace
}  // namespace tamrinet::usernet::stack
