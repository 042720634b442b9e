// The blocks as a strict reader sees them: lengths at both ends, 32-bit padding of zeros, the
// options each block carries, and the packet block's three parts adding up to one block.
#include "capture/pcapng_blocks.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "support/pcapng_reader.hpp"

namespace tamrinet::capture {
namespace {

using testing::block;
using testing::le32;
using testing::readBlocks;

std::vector<std::uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> joined(const packetBlockParts& parts) {
  std::vector<std::uint8_t> out(parts.head.begin(), parts.head.end());
  out.insert(out.end(), parts.data.begin(), parts.data.end());
  auto tail = parts.tailBytes();
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

TEST(PcapngBlocks, HeaderIsASectionAndOneEthernetInterfaceInNanoseconds) {
  const auto bytes = bytesOf(captureHeader("tamrinet-gateway 1.2.3", "tamritap0", "the tunnel", 96));
  auto blocks = readBlocks(bytes);
  ASSERT_EQ(blocks.size(), 2u);

  block& section = blocks[0];
  EXPECT_EQ(section.type, 0x0A0D0D0Au);
  EXPECT_EQ(le32(section.body, 0), 0x1A2B3C4Du);
  EXPECT_EQ(le32(section.body, 4), 1u);  // version 1.0: major 1, minor 0
  EXPECT_EQ(le32(section.body, 8), 0xFFFFFFFFu);
  EXPECT_EQ(le32(section.body, 12), 0xFFFFFFFFu);  // section length unknown
  testing::readOptions(section, 16);
  EXPECT_EQ(section.option(4), "tamrinet-gateway 1.2.3");  // 22 bytes: two of padding

  block& interface = blocks[1];
  EXPECT_EQ(interface.type, 1u);
  EXPECT_EQ(le32(interface.body, 0), 1u);  // Ethernet, reserved 0
  EXPECT_EQ(le32(interface.body, 4), 96u);
  testing::readOptions(interface, 8);
  EXPECT_EQ(interface.option(2), "tamritap0");
  EXPECT_EQ(interface.option(3), "the tunnel");
  EXPECT_EQ(interface.option(9), std::string(1, '\x09'));
}

TEST(PcapngBlocks, PacketBlockKeepsSnaplenPadsAndCarriesItsOptions) {
  struct testCase {
    std::size_t length;
    std::uint32_t snaplen;
    std::uint64_t drops;
    std::string comment;
    frameDirection direction;
  };
  const std::string longComment(maxPacketComment + 10, 'c');
  const std::vector<testCase> cases = {
      {14, 0, 0, "", frameDirection::fromGuest},      // the shortest frame, 2 bytes of padding
      {15, 0, 0, "", frameDirection::toGuest},        // 1 of padding
      {16, 0, 0, "", frameDirection::fromGuest},      // none
      {17, 0, 3, "", frameDirection::toGuest},        // 3 of padding, a drop count
      {1514, 0, 0, "refused", frameDirection::fromGuest},
      {1514, 60, 0, "", frameDirection::toGuest},     // cut to the snap length
      {42, 60, 0, "", frameDirection::toGuest},       // shorter than the snap length
      {65535, 0, 1, longComment, frameDirection::fromGuest},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.length) + " snaplen " + std::to_string(c.snaplen));
    std::vector<std::uint8_t> frame(c.length);
    std::iota(frame.begin(), frame.end(), std::uint8_t{1});
    packetRecord record;
    record.timestampNs = 0x0123456789ABCDEFull;
    record.direction = c.direction;
    record.frame = frame;
    record.snaplen = c.snaplen;
    record.dropsBefore = c.drops;
    record.comment = c.comment;
    const packetBlockParts parts = enhancedPacket(record);
    const auto bytes = joined(parts);
    ASSERT_EQ(bytes.size(), parts.size);
    EXPECT_EQ(enhancedPacketSize(record), parts.size);

    auto blocks = readBlocks(bytes);
    ASSERT_EQ(blocks.size(), 1u);
    const testing::packet p = testing::readPacket(blocks[0]);
    const std::size_t kept = c.snaplen == 0 ? c.length : std::min<std::size_t>(c.length, c.snaplen);
    EXPECT_EQ(p.captured, kept);
    EXPECT_EQ(p.original, c.length);
    EXPECT_EQ(p.data, std::vector<std::uint8_t>(frame.begin(), frame.begin() + kept));
    EXPECT_EQ(p.timestamp, 0x0123456789ABCDEFull);
    EXPECT_EQ(p.flags, static_cast<std::uint32_t>(c.direction));
    if (c.drops > 0) {
      EXPECT_EQ(p.drops, c.drops);
    } else {
      EXPECT_FALSE(p.drops.has_value());
    }
    if (c.comment.empty()) {
      EXPECT_FALSE(p.comment.has_value());
    } else {
      EXPECT_EQ(p.comment, c.comment.substr(0, maxPacketComment));
    }
  }
}

TEST(PcapngBlocks, StatisticsCarryTheCountsAndTimes) {
  captureStatistics s;
  s.timestampNs = 2'000'000'000'123ull;
  s.startNs = 1'000'000'000'456ull;
  s.framesSeen = 10;
  s.framesDropped = 3;
  s.framesDelivered = 7;
  s.comment = "3 lost";
  const auto bytes = bytesOf(interfaceStatistics(s));
  auto blocks = readBlocks(bytes);
  ASSERT_EQ(blocks.size(), 1u);
  block& b = blocks[0];
  EXPECT_EQ(b.type, 5u);
  EXPECT_EQ(le32(b.body, 0), 0u);
  EXPECT_EQ(std::uint64_t{le32(b.body, 4)} << 32 | le32(b.body, 8), s.timestampNs);
  testing::readOptions(b, 12);
  EXPECT_EQ(b.option(1), "3 lost");
  EXPECT_EQ(testing::timestampValue(b.option(2).value_or("")), s.startNs);
  EXPECT_EQ(testing::timestampValue(b.option(3).value_or("")), s.timestampNs);
  EXPECT_EQ(testing::le64(b.option(4).value_or("")), 10u);
  EXPECT_EQ(testing::le64(b.option(7).value_or("")), 3u);
  EXPECT_EQ(testing::le64(b.option(8).value_or("")), 7u);
}

}  // namespace
}  // namespace tamrinet::capture
