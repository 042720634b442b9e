// A reader's channel: whole bursts in order with exact counts, frames lost (and said to be lost)
// when the reader falls behind, bursts cut at the ring's end, and one producer thread beside one
// consumer thread.
#include "capture/capture_channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "support/pcapng_reader.hpp"

namespace tamrinet::capture {
namespace {

using bytes = std::vector<std::uint8_t>;

// A frame whose first bytes hold its number, so that the reader can tell which ones came.
bytes numberedFrame(std::uint32_t number, std::size_t length) {
  bytes f(length, static_cast<std::uint8_t>(number));
  std::memcpy(f.data(), &number, sizeof number);
  return f;
}

std::uint32_t numberOf(const testing::packet& p) {
  std::uint32_t n = 0;
  std::memcpy(&n, p.data.data(), sizeof n);
  return n;
}

void pushBurst(captureChannel& channel, const std::vector<bytes>& frames) {
  channel.beginBurst();
  for (const bytes& f : frames) {
    packetRecord r;
    r.frame = f;
    channel.add(r);
  }
  channel.endBurst();
}

struct drained {
  std::vector<testing::packet> packets;
  captureChannel::burstCount counted;
  std::size_t portions = 0;
  std::size_t pieces = 0;
};

// Takes portions until the channel is empty, reading their blocks as a reader's file would.
void drain(captureChannel& channel, drained& out, std::size_t maxBytes = 1 << 20) {
  for (;;) {
    const auto portion = channel.next(maxBytes);
    if (portion.empty()) return;
    bytes written;
    for (std::size_t i = 0; i < portion.pieceCount; ++i) {
      written.insert(written.end(), portion.pieces[i].begin(), portion.pieces[i].end());
    }
    for (auto& b : testing::readBlocks(written)) out.packets.push_back(testing::readPacket(b));
    out.counted.frames += portion.counted.frames;
    out.counted.dropped += portion.counted.dropped;
    ++out.portions;
    out.pieces += portion.pieceCount;
    channel.release(portion);
  }
}

TEST(CaptureChannel, BurstsComeOutWholeAndInOrderWithTheirCounts) {
  captureChannel channel(64 * 1024);
  EXPECT_TRUE(channel.empty());
  pushBurst(channel, {numberedFrame(1, 60), numberedFrame(2, 1514)});
  pushBurst(channel, {numberedFrame(3, 42)});
  pushBurst(channel, {numberedFrame(4, 15), numberedFrame(5, 14), numberedFrame(6, 99)});
  drained got;
  drain(channel, got);
  ASSERT_EQ(got.packets.size(), 6u);
  for (std::uint32_t i = 0; i < 6; ++i) EXPECT_EQ(numberOf(got.packets[i]), i + 1);
  EXPECT_EQ(got.counted.frames, 6u);
  EXPECT_EQ(got.counted.dropped, 0u);
  EXPECT_TRUE(channel.empty());
}

TEST(CaptureChannel, AReaderThatFallsBehindLosesFramesAndIsToldHowMany) {
  captureChannel channel(4096);  // two full-size frames' blocks fit, a third does not
  pushBurst(channel, {numberedFrame(1, 1514), numberedFrame(2, 1514), numberedFrame(3, 1514)});
  pushBurst(channel, {numberedFrame(4, 1514)});  // still no room: this burst leaves nothing
  drained first;
  drain(channel, first);
  ASSERT_EQ(first.packets.size(), 2u);
  EXPECT_EQ(first.counted.frames, 3u);
  EXPECT_EQ(first.counted.dropped, 1u);
  EXPECT_EQ(channel.unpublishedLosses(), 1u);  // frame 4

  pushBurst(channel, {numberedFrame(5, 60)});
  drained second;
  drain(channel, second);
  ASSERT_EQ(second.packets.size(), 1u);
  EXPECT_EQ(numberOf(second.packets[0]), 5u);
  EXPECT_EQ(second.packets[0].drops, 2u);  // frames 3 and 4, before this one
  EXPECT_EQ(second.counted.frames, 2u);     // frame 4 is counted with this burst
  EXPECT_EQ(second.counted.dropped, 1u);
  EXPECT_EQ(channel.unpublishedLosses(), 0u);
}

TEST(CaptureChannel, ABurstWithoutRoomForItsHeaderCountsInTheNextOne) {
  captureChannel channel(256);
  // Fill the ring to within 8 bytes: a burst header (24) and one block (44 bytes besides its
  // frame's 180), which leaves less room than a header needs.
  pushBurst(channel, {numberedFrame(1, 180)});
  pushBurst(channel, {numberedFrame(2, 14), numberedFrame(3, 14)});  // nothing fits, not even its header
  drained first;
  drain(channel, first);
  EXPECT_EQ(first.packets.size(), 1u);
  EXPECT_EQ(first.counted.frames, 1u);
  EXPECT_EQ(channel.unpublishedLosses(), 2u);

  pushBurst(channel, {numberedFrame(4, 14)});
  drained second;
  drain(channel, second);
  ASSERT_EQ(second.packets.size(), 1u);
  EXPECT_EQ(second.counted.frames, 3u);  // its own and the two of the burst before
  EXPECT_EQ(second.counted.dropped, 2u);
  EXPECT_EQ(second.packets[0].drops, 2u);
}

TEST(CaptureChannel, PortionsStopAtTheByteLimitButTakeAtLeastOneBurst) {
  captureChannel channel(64 * 1024);
  for (std::uint32_t i = 0; i < 10; ++i) pushBurst(channel, {numberedFrame(i, 1000)});
  const auto small = channel.next(1);  // one burst even though it is over the limit
  EXPECT_EQ(small.counted.frames, 1u);
  const auto three = channel.next(3 * 1100);  // a block of 1000 bytes is 1044 with its fields
  EXPECT_EQ(three.counted.frames, 3u);
  channel.release(small);
  drained rest;
  drain(channel, rest);
  EXPECT_EQ(rest.counted.frames, 9u);
}

TEST(CaptureChannel, BurstsThatCrossTheRingsEndComeOutWhole) {
  captureChannel channel(512);
  drained got;
  std::uint32_t next = 0;
  for (int round = 0; round < 200; ++round) {
    pushBurst(channel, {numberedFrame(next, 14 + round % 50), numberedFrame(next + 1, 40)});
    next += 2;
    if (round % 2 == 1) drain(channel, got);
  }
  drain(channel, got);
  ASSERT_EQ(got.packets.size(), next);
  for (std::uint32_t i = 0; i < next; ++i) ASSERT_EQ(numberOf(got.packets[i]), i);
  EXPECT_EQ(got.counted.frames, next);
  EXPECT_EQ(got.counted.dropped, 0u);
  EXPECT_GT(got.pieces, got.portions);  // some burst came in two pieces: the wrap was crossed
}

// The relay's thread and a reader's, as in the gateway: whatever the reader misses, what it gets
// is in order, every gap is announced by the block after it, and the counts add up.
TEST(CaptureChannel, OneProducerThreadBesideOneConsumerThread) {
  constexpr std::uint32_t bursts = 20000;
  captureChannel channel(16 * 1024);
  std::atomic<bool> producing{true};
  std::uint32_t produced = 0;
  std::thread producer([&] {
    for (std::uint32_t b = 0; b < bursts; ++b) {
      std::vector<bytes> frames;
      for (std::uint32_t i = 0; i < 1 + b % 5; ++i) frames.push_back(numberedFrame(produced++, 60 + b % 700));
      pushBurst(channel, frames);
      // Now and then a pause, so that the reader keeps up for a while, then falls behind again.
      if (b % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    producing = false;
  });

  std::uint64_t received = 0, seen = 0, dropped = 0;
  std::int64_t last = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool ordered = true, gapsAnnounced = true;
  for (;;) {
    const bool done = !producing.load();
    drained got;
    drain(channel, got, 8 * 1024);
    for (const auto& p : got.packets) {
      const std::int64_t n = numberOf(p);
      ordered = ordered && n > last;
      gapsAnnounced = gapsAnnounced && static_cast<std::uint64_t>(n - last - 1) == p.drops.value_or(0);
      last = n;
    }
    received += got.packets.size();
    seen += got.counted.frames;
    dropped += got.counted.dropped;
    if (done && channel.empty()) {
      seen += channel.unpublishedLosses();
      dropped += channel.unpublishedLosses();
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    if (got.packets.empty()) std::this_thread::yield();
  }
  producer.join();
  EXPECT_TRUE(ordered);
  EXPECT_TRUE(gapsAnnounced);
  EXPECT_EQ(seen, produced);
  EXPECT_EQ(received + dropped, seen);
  EXPECT_GT(received, 0u);
  std::printf("%llu of %u frames reached the reader\n", static_cast<unsigned long long>(received),
              produced);
}

}  // namespace
}  // namespace tamrinet::capture
