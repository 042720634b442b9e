// The TCP segments of a burst toward the guest, joined for the TAP's segmentation offload exactly
// where Linux's receive offload would join them; frames are built by the test's own builders.
#include "tap_bridge/segment_coalescer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/tcp_segments.hpp"
#include "support/usernet_frames.hpp"

namespace tamrinet::tools {
namespace {

using namespace testsupport;

const ipv4Address server{198, 18, 0, 2};

struct segmentSpec {
  std::uint32_t sequence;
  std::size_t length;
  std::uint8_t flags = tcpFlags::ack;
  std::uint16_t sourcePort = 80;
  std::uint32_t acknowledgment = 7000;
  std::uint16_t window = 5000;
  std::optional<tcpTimestampOption> timestamp = tcpTimestampOption{1, 2};
};

bytes toGuest(const segmentSpec& s) {
  tcpFields fields;
  fields.sourcePort = s.sourcePort;
  fields.destinationPort = 40000;
  fields.sequence = s.sequence;
  fields.acknowledgment = s.acknowledgment;
  fields.flags = s.flags;
  fields.window = s.window;
  fields.options.timestamp = s.timestamp;
  const bytes payload = pattern(s.length, static_cast<std::uint8_t>(s.sequence));
  ipv4Fields ip;
  ip.source = server;
  ip.destination = guestAddress;
  ip.protocol = 6;
  ip.dontFragment = true;
  return ethernet(guestMac, gatewayMac, typeIpv4, ipv4(ip, tcpSegment(server, guestAddress, fields, payload)));
}

std::uint16_t little16(const tapWrite& w, std::size_t at) {
  return static_cast<std::uint16_t>(w.header[at] | (w.header[at + 1] << 8));
}

TEST(segmentCoalescer, joinsWhatReceiveOffloadWouldJoinAndNothingElse) {
  constexpr std::size_t full = 1000;
  std::vector<segmentSpec> fifty;
  for (std::uint32_t i = 0; i < 50; ++i) fifty.push_back({i * 1460, 1460});
  struct testCase {
    std::string name;
    std::vector<segmentSpec> burst;
    std::vector<std::size_t> groups;  // segments per TAP write, in order
  };
  const testCase cases[] = {
      {"full segments and a short last one", {{0, full}, {1000, full}, {2000, full}, {3000, 10}}, {4}},
      {"a gap in the sequence", {{0, full}, {1500, full}}, {1, 1}},
      {"a short segment ends the group", {{0, full}, {1000, 10}, {1010, full}}, {2, 1}},
      {"a longer segment after the first", {{0, full}, {1000, full + 1}}, {1, 1}},
      {"another flow in between", {{0, full}, {0, full, tcpFlags::ack, 81}, {1000, full}}, {1, 1, 1}},
      {"FIN, SYN and RST are never joined",
       {{0, full}, {1000, full, tcpFlags::ack | tcpFlags::fin}, {5000, full, tcpFlags::syn | tcpFlags::ack},
        {6000, full, tcpFlags::rst | tcpFlags::ack}},
       {1, 1, 1, 1}},
      {"a pure ACK passes alone", {{0, 0}, {0, full}, {1000, full}}, {1, 2}},
      {"another acknowledgment number", {{0, full}, {1000, full, tcpFlags::ack, 80, 7001}}, {1, 1}},
      {"other options", {{0, full}, {1000, full, tcpFlags::ack, 80, 7000, 5000, tcpTimestampOption{1, 3}}}, {1, 1}},
      {"no more than a 64 KiB packet", fifty, {44, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<bytes> frames;
    for (const auto& s : c.burst) frames.push_back(toGuest(s));
    std::vector<std::span<const std::uint8_t>> views(frames.begin(), frames.end());
    segmentCoalescer coalescer;
    auto writes = coalescer.coalesce(views);
    ASSERT_EQ(writes.size(), c.groups.size());
    std::size_t next = 0;
    for (std::size_t w = 0; w < writes.size(); ++w) {
      const tapWrite& write = writes[w];
      const std::size_t count = c.groups[w];
      if (count == 1) {
        EXPECT_EQ(write.header, (std::array<std::uint8_t, vnetHeaderSize>{})) << "write " << w;
        EXPECT_EQ(bytes(write.frame.begin(), write.frame.end()), frames[next]) << "write " << w;
        ++next;
        continue;
      }
      // One segment carrying the group's payloads in order, from the first one's sequence number.
      bytes payload;
      for (std::size_t k = next; k < next + count; ++k) {
        const auto& s = c.burst[k];
        const bytes p = pattern(s.length, static_cast<std::uint8_t>(s.sequence));
        payload.insert(payload.end(), p.begin(), p.end());
      }
      auto ethernetFields = decodeEthernet(write.frame);
      ASSERT_TRUE(ethernetFields);
      auto ip = decodeIpv4(ethernetFields->payload);
      ASSERT_TRUE(ip);
      EXPECT_TRUE(ip->headerChecksumValid);
      EXPECT_EQ(ip->payload.size(), 32 + payload.size()) << "its total length";
      auto tcp = decodeTcp(server, guestAddress, ip->payload);
      ASSERT_TRUE(tcp);
      EXPECT_EQ(tcp->sequence, c.burst[next].sequence);
      EXPECT_EQ(tcp->payload, payload);
      EXPECT_EQ(tcp->timestamp, (tcpTimestampOption{1, 2}));
      // What the TAP is asked to do: the guest takes it as segments of the first one's size, its
      // checksum to be completed from the pseudo-header's sum in the checksum field.
      EXPECT_EQ(write.header[0], 1) << "needs checksum";
      EXPECT_EQ(write.header[1], 1) << "TCP over IPv4";
      EXPECT_EQ(little16(write, 2), 14 + 20 + 32) << "headers";
      EXPECT_EQ(little16(write, 4), c.burst[next].length) << "segment size";
      EXPECT_EQ(little16(write, 6), 34) << "checksum start";
      EXPECT_EQ(little16(write, 8), 16) << "checksum offset";
      bytes pseudo;
      for (auto b : server.bytes()) pseudo.push_back(b);
      for (auto b : guestAddress.bytes()) pseudo.push_back(b);
      const std::size_t tcpLength = 32 + payload.size();
      pseudo.insert(pseudo.end(), {0, 6, static_cast<std::uint8_t>(tcpLength >> 8),
                                   static_cast<std::uint8_t>(tcpLength)});
      const std::uint16_t field = static_cast<std::uint16_t>((ip->payload[16] << 8) | ip->payload[17]);
      EXPECT_EQ(field, static_cast<std::uint16_t>(~onesComplementChecksum(pseudo)));
      next += count;
    }
  }
}

TEST(segmentCoalescer, theJoinedSegmentTakesTheLastWindowAndAnyPush) {
  std::vector<bytes> frames{toGuest({0, 100, tcpFlags::ack | tcpFlags::psh, 80, 7000, 5000}),
                            toGuest({100, 100, tcpFlags::ack, 80, 7000, 6000})};
  std::vector<std::span<const std::uint8_t>> views(frames.begin(), frames.end());
  segmentCoalescer coalescer;
  auto writes = coalescer.coalesce(views);
  ASSERT_EQ(writes.size(), 1u);
  auto ip = decodeIpv4(decodeEthernet(writes[0].frame)->payload);
  ASSERT_TRUE(ip);
  auto tcp = decodeTcp(server, guestAddress, ip->payload);
  ASSERT_TRUE(tcp);
  EXPECT_EQ(tcp->window, 6000);
  EXPECT_TRUE(tcp->has(tcpFlags::psh));
  EXPECT_TRUE(tcp->has(tcpFlags::ack));
}

}  // namespace
}  // namespace tamrinet::tools
