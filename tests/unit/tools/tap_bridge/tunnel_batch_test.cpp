#include "tap_bridge/tunnel_batch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "tunnel/tunnel_message.hpp"

namespace tamrinet::tools {
namespace {

using bytes = std::vector<std::uint8_t>;

// A frame of `size` bytes whose bytes count up from `first`.
bytes frameOf(std::size_t size, std::uint8_t first) {
  bytes f(size);
  for (std::size_t i = 0; i < size; ++i) f[i] = static_cast<std::uint8_t>(first + i);
  return f;
}

bytes concat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

bytes messageOf(const tunnelMessageBuilder& b) { return {b.message().begin(), b.message().end()}; }

TEST(TunnelMessageBuilder, LayoutOfSingleFramesAndBatches) {
  const bytes a = frameOf(14, 1), b = frameOf(300, 7), c = frameOf(20, 9);
  bytes marked = frameOf(60, 0);
  marked[0] = 'T', marked[1] = 'N', marked[2] = '2', marked[3] = 0;
  const bytes header = {'T', 'N', '2', 0};
  struct testCase {
    const char* name;
    std::size_t maxFrames;
    std::vector<bytes> frames;
    std::size_t used;
    bool batched;
    bytes message;
  };
  const testCase cases[] = {
      {"a lone frame is the whole message", 32, {b}, 1, false, b},
      {"one frame per message with batch 1", 1, {a, b}, 1, false, a},
      {"frames ready together share a batch, lengths big-endian",
       32, {a, b, c}, 3, true,
       concat({header, {0, 3}, {0, 14}, a, {0x01, 0x2c}, b, {0, 20}, c})},
      {"no more than maxFrames in a batch", 2, {a, b, c}, 2, true,
       concat({header, {0, 2}, {0, 14}, a, {0x01, 0x2c}, b})},
      {"a frame that opens with the marker goes in a batch even alone", 1, {marked, a}, 1, true,
       concat({header, {0, 1}, {0, 60}, marked})},
      {"a frame too short to carry is skipped", 32, {frameOf(13, 0), a}, 2, false, a},
  };
  for (const auto& t : cases) {
    tunnelMessageBuilder builder(t.maxFrames);
    EXPECT_EQ(builder.build(t.frames), t.used) << t.name;
    EXPECT_EQ(builder.batched(), t.batched) << t.name;
    EXPECT_EQ(messageOf(builder), t.message) << t.name;
  }
}

// The gateway's own decoder, written apart from the builder, reads back every frame in order.
TEST(TunnelMessageBuilder, TheGatewaysDecoderReadsBackEveryFrameInOrder) {
  std::mt19937 random(7);
  std::uniform_int_distribution<std::size_t> size(14, 1514);
  std::vector<bytes> frames;
  for (int i = 0; i < 500; ++i) {
    frames.push_back(frameOf(size(random), static_cast<std::uint8_t>(i)));
    if (i % 37 == 0) std::copy(tunnel::batchMagic.begin(), tunnel::batchMagic.end(), frames.back().begin());
  }
  for (std::size_t maxFrames : {1u, 2u, 32u, 65535u}) {
    tunnelMessageBuilder builder(maxFrames);
    std::span<const bytes> rest(frames);
    std::vector<bytes> carried;
    std::vector<tunnel::frameView> decoded;
    while (!rest.empty()) {
      rest = rest.subspan(builder.build(rest));
      auto result = tunnel::decodeTunnelMessage(builder.message(), decoded);
      ASSERT_TRUE(result.has_value()) << result.error() << " with maxFrames " << maxFrames;
      EXPECT_EQ(decoded.size(), builder.framesInMessage());
      EXPECT_LE(decoded.size(), maxFrames);
      for (auto f : decoded) carried.emplace_back(f.begin(), f.end());
    }
    EXPECT_EQ(carried, frames) << "maxFrames " << maxFrames;
    EXPECT_EQ(builder.skipped(), 0u);
  }
}

TEST(TunnelMessageBuilder, KeepsBelowTheGatewaysReadLimit) {
  // 40 frames of 60,000 bytes: 17 fit into 1 MiB with their headers, the 18th would not.
  std::vector<bytes> frames(40, frameOf(60000, 3));
  tunnelMessageBuilder builder(65535);
  EXPECT_EQ(builder.build(frames), 17u);
  EXPECT_LE(builder.message().size(), tunnelMessageLimit);
  EXPECT_EQ(builder.message().size(), 6 + 17 * 60002u);
}

TEST(TunnelMessageBuilder, FramesLongerThanAnEntryTravelAlone) {
  const bytes big = frameOf(70000, 5), small = frameOf(100, 1);
  bytes bigMarked = big;
  bigMarked[0] = 'T', bigMarked[1] = 'N', bigMarked[2] = '2', bigMarked[3] = 0;
  tunnelMessageBuilder builder(32);
  std::vector<bytes> frames = {small, big, bigMarked, small};
  std::span<const bytes> rest(frames);
  rest = rest.subspan(builder.build(rest));
  EXPECT_EQ(messageOf(builder), small) << "the batch ends before a frame it cannot hold";
  rest = rest.subspan(builder.build(rest));
  EXPECT_EQ(messageOf(builder), big);
  rest = rest.subspan(builder.build(rest));
  EXPECT_TRUE(builder.message().empty()) << "a long frame that reads as a batch cannot be sent";
  EXPECT_EQ(builder.skipped(), 1u);
  EXPECT_EQ(builder.build(rest), 1u);
  EXPECT_EQ(messageOf(builder), small);
}

}  // namespace
}  // namespace tamrinet::tools
