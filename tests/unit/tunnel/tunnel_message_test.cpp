#include "tunnel/tunnel_message.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tamrinet::tunnel {
namespace {

using bytes = std::vector<std::uint8_t>;

// A frame of `length` bytes whose bytes count up from `seed`, so views can be told apart.
bytes counted(std::size_t length, std::uint8_t seed = 1) {
  bytes f(length);
  for (std::size_t i = 0; i < length; ++i) f[i] = static_cast<std::uint8_t>(seed + i);
  return f;
}

bytes batchHeader(std::uint16_t count) {
  bytes b(batchMagic.begin(), batchMagic.end());
  b.push_back(static_cast<std::uint8_t>(count >> 8));
  b.push_back(static_cast<std::uint8_t>(count));
  return b;
}

void appendEntry(bytes& message, const bytes& f) {
  message.push_back(static_cast<std::uint8_t>(f.size() >> 8));
  message.push_back(static_cast<std::uint8_t>(f.size()));
  message.insert(message.end(), f.begin(), f.end());
}

bytes batch(const std::vector<bytes>& frames) {
  bytes message = batchHeader(static_cast<std::uint16_t>(frames.size()));
  for (const auto& f : frames) appendEntry(message, f);
  return message;
}

bytes plus(bytes message, const bytes& tail) {
  message.insert(message.end(), tail.begin(), tail.end());
  return message;
}

// The decoder's verdict: "" for success, else the failure's text.
std::string verdict(const bytes& message, std::vector<frameView>& frames) {
  auto decoded = decodeTunnelMessage(message, frames);
  return decoded ? std::string() : std::string(decoded.error());
}

TEST(DecodeTunnelMessage, FailuresAndTheirTexts) {
  struct testCase {
    const char* name;
    bytes message;
    const char* want;
  };
  bytes magicOnly(batchMagic.begin(), batchMagic.end());
  const bytes twoFrames = batch({counted(14), counted(20)});
  const testCase cases[] = {
      {"empty", {}, "short Ethernet frame"},
      {"three bytes of the magic", {'T', 'N', '2'}, "short Ethernet frame"},
      {"magic only", magicOnly, "short batch header"},
      {"magic and one count byte", plus(magicOnly, {0}), "short batch header"},
      {"4 bytes, no magic", counted(4), "short Ethernet frame"},
      {"13 bytes, no magic", counted(13), "short Ethernet frame"},
      {"magic with the wrong fourth byte, 13 bytes", plus({'T', 'N', '2', '1'}, counted(9)),
       "short Ethernet frame"},
      {"count 0 and one more byte", plus(batchHeader(0), {0}), "trailing batch data"},
      {"one byte after the last entry", plus(twoFrames, {0}), "trailing batch data"},
      {"entry of length 13 with bytes to spare", plus(batch({counted(13)}), counted(20)),
       "invalid batched Ethernet frame"},
      {"entry of length 0", plus(batchHeader(1), {0, 0}), "invalid batched Ethernet frame"},
      // Count says more entries than there are; where the message ends decides the text.
      {"ends right after the last entry", plus(batchHeader(3), bytes(twoFrames.begin() + 6,
                                                                     twoFrames.end())),
       "truncated batch length"},
      {"ends one byte into the next length",
       plus(plus(batchHeader(3), bytes(twoFrames.begin() + 6, twoFrames.end())), {0}),
       "truncated batch length"},
      {"ends inside the next frame",
       plus(plus(batchHeader(3), bytes(twoFrames.begin() + 6, twoFrames.end())), {0, 14, 1, 2}),
       "invalid batched Ethernet frame"},
      {"count 1, no entry", batchHeader(1), "truncated batch length"},
      {"entry length fits, frame cut one byte short",
       bytes(twoFrames.begin(), twoFrames.end() - 1), "invalid batched Ethernet frame"},
      {"length 65535 with one byte missing",
       plus(plus(batchHeader(1), {0xFF, 0xFF}), counted(65534)), "invalid batched Ethernet frame"},
  };
  for (const auto& c : cases) {
    // A list holding frames from an earlier message must come back empty.
    std::vector<frameView> frames(3);
    EXPECT_EQ(verdict(c.message, frames), c.want) << c.name;
    EXPECT_TRUE(frames.empty()) << c.name;
  }
}

TEST(DecodeTunnelMessage, AFailureLateInTheBatchDiscardsTheFramesBeforeIt) {
  bytes message = plus(batch({counted(14), counted(15), counted(16)}), {0});
  std::vector<frameView> frames;
  EXPECT_EQ(verdict(message, frames), "trailing batch data");
  EXPECT_TRUE(frames.empty());

  message = plus(batchHeader(3), bytes(message.begin() + 6, message.end() - 1 - 18));
  EXPECT_EQ(verdict(message, frames), "truncated batch length");
  EXPECT_TRUE(frames.empty());
}

TEST(DecodeTunnelMessage, SingleFrameIsTheWholeMessage) {
  for (std::size_t length : {14u, 15u, 1514u, 65536u, 1048576u}) {
    const bytes message = counted(length, 9);
    std::vector<frameView> frames;
    ASSERT_EQ(verdict(message, frames), "") << length;
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data(), message.data()) << "a view, not a copy";
    EXPECT_EQ(frames[0].size(), length);
  }
}

TEST(DecodeTunnelMessage, BatchFramesAreViewsInOrder) {
  struct testCase {
    const char* name;
    std::vector<bytes> frames;
  };
  const testCase cases[] = {
      {"no entries", {}},
      {"one entry of 14", {counted(14, 1)}},
      {"three entries", {counted(14, 1), counted(60, 2), counted(1514, 3)}},
      {"entry of 65535", {counted(65535, 4)}},
      {"a frame that opens with the magic", {plus(bytes(batchMagic.begin(), batchMagic.end()),
                                                   counted(10))}},
  };
  for (const auto& c : cases) {
    const bytes message = batch(c.frames);
    std::vector<frameView> frames(2);
    ASSERT_EQ(verdict(message, frames), "") << c.name;
    ASSERT_EQ(frames.size(), c.frames.size()) << c.name;
    std::size_t offset = 6;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      offset += 2;
      EXPECT_EQ(frames[i].data(), message.data() + offset) << c.name << " entry " << i;
      EXPECT_EQ(bytes(frames[i].begin(), frames[i].end()), c.frames[i]) << c.name << " " << i;
      offset += c.frames[i].size();
    }
  }
}

TEST(DecodeTunnelMessage, AFrameOpeningWithTheMagicIsReadAsABatch) {
  // 14 bytes that would be a fine frame, were its first four bytes not the magic: read as count
  // 0x0102 and a first entry of 0x0304 bytes.
  const bytes message = plus(bytes(batchMagic.begin(), batchMagic.end()), counted(10));
  std::vector<frameView> frames;
  EXPECT_EQ(verdict(message, frames), "invalid batched Ethernet frame");
  EXPECT_TRUE(frames.empty());
}

TEST(DecodeTunnelMessage, AReusedListDoesNotGrowAgain) {
  const bytes big = batch({counted(14), counted(14), counted(14), counted(14)});
  const bytes small = batch({counted(14), counted(14)});
  std::vector<frameView> frames;
  ASSERT_EQ(verdict(big, frames), "");
  const auto* storage = frames.data();
  const auto capacity = frames.capacity();
  ASSERT_EQ(verdict(small, frames), "");
  ASSERT_EQ(verdict(big, frames), "");
  EXPECT_EQ(frames.data(), storage);
  EXPECT_EQ(frames.capacity(), capacity);
  EXPECT_EQ(frames.size(), 4u);
}

}  // namespace
}  // namespace tamrinet::tunnel
