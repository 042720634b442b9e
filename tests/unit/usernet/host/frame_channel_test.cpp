#include "usernet/host/frame_channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tamrinet::usernet::host {
namespace {

namespace asio = boost::asio;
using bytes = std::vector<std::uint8_t>;

bytes numberedFrame(std::size_t size, std::uint32_t number) {
  bytes frame(size, static_cast<std::uint8_t>(number));
  std::memcpy(frame.data(), &number, sizeof number);
  return frame;
}

std::uint32_t frameNumber(std::span<const std::uint8_t> frame) {
  std::uint32_t number = 0;
  std::memcpy(&number, frame.data(), sizeof number);
  return number;
}

// Keeps a copy of every frame a burst read hands over.
struct collectedFrames final : device::frameSink {
  void take(std::span<const std::uint8_t> frame) override {
    frames.emplace_back(frame.begin(), frame.end());
  }
  std::vector<bytes> frames;
};

class frameChannelTest : public ::testing::Test {
 protected:
  void open(frameChannelLimits limits) {
    channel = std::make_unique<frameChannel>(io.get_executor(), limits);
  }
  template <class F>
  void spawn(F f) {
    asio::co_spawn(io, std::move(f), asio::detached);
  }
  // Runs until nothing is ready; waiting tasks stay suspended.
  std::size_t runAll() {
    io.restart();
    std::size_t handlers = 0;
    while (std::size_t n = io.poll()) handlers += n;
    return handlers;
  }
  void pushForGuest(const bytes& frame) {
    auto slot = channel->guestSlot();
    ASSERT_GE(slot.size(), frame.size());
    std::memcpy(slot.data(), frame.data(), frame.size());
    channel->pushForGuest(frame.size());
  }

  asio::io_context io;
  std::unique_ptr<frameChannel> channel;
};

TEST_F(frameChannelTest, framesFromTheGuestArriveInOneBatchWithOneWakeUp) {
  open({});
  int takes = 0;
  std::vector<std::uint32_t> seen;
  guestFrameBatch batch;
  spawn([&]() -> asio::awaitable<void> {
    for (int round = 0; round < 2; ++round) {
      const auto taken = co_await channel->takeFromGuest(batch);
      if (!taken) co_return;
      ++takes;
      for (const auto& f : batch) seen.push_back(frameNumber(f));
      channel->recycle(batch);
    }
  });
  runAll();
  EXPECT_EQ(takes, 0) << "nothing was written: the network must wait";

  int completed = 0;
  spawn([&]() -> asio::awaitable<void> {
    for (std::uint32_t i = 0; i < 40; ++i) {
      const auto written = co_await channel->writeFromGuest(numberedFrame(60 + i, i));
      if (written) ++completed;
    }
  });
  runAll();
  EXPECT_EQ(completed, 40);
  EXPECT_EQ(takes, 1) << "forty frames written back to back are one hand-off";
  ASSERT_EQ(seen.size(), 40u);
  for (std::uint32_t i = 0; i < 40; ++i) EXPECT_EQ(seen[i], i);
}

TEST_F(frameChannelTest, fullQueueHoldsWritersInOrderAndLosesNothing) {
  // Four frames or 3000 bytes, whichever comes first; one frame above the byte bound still fits
  // an empty queue.
  struct boundCase {
    std::size_t frameSize;
    std::size_t mostQueued;
  };
  for (const boundCase c : {boundCase{100, 4}, boundCase{1500, 2}, boundCase{5000, 1}}) {
    SCOPED_TRACE(c.frameSize);
    open({.guestSlots = 8, .guestRoomMark = 4, .fromGuestFrames = 4, .fromGuestBytes = 3000});
    constexpr std::uint32_t frames = 12;
    std::vector<std::optional<common::result<void>>> written(frames);
    for (std::uint32_t i = 0; i < frames; ++i) {
      spawn([&, i]() -> asio::awaitable<void> {
        written[i] = co_await channel->writeFromGuest(numberedFrame(c.frameSize, i));
      });
    }
    runAll();
    std::size_t done = 0;
    for (const auto& w : written) done += w.has_value();
    EXPECT_EQ(done, c.mostQueued) << "writers beyond the bound must wait";

    std::vector<std::uint32_t> seen;
    guestFrameBatch batch;
    for (int round = 0; round < 20 && seen.size() < frames; ++round) {
      spawn([&]() -> asio::awaitable<void> {
        const auto taken = co_await channel->takeFromGuest(batch);
        if (!taken) co_return;
        EXPECT_LE(batch.size(), c.mostQueued);
        for (const auto& f : batch) {
          EXPECT_EQ(f.size(), c.frameSize);
          seen.push_back(frameNumber(f));
        }
        channel->recycle(batch);
      });
      runAll();
    }
    ASSERT_EQ(seen.size(), frames);
    for (std::uint32_t i = 0; i < frames; ++i) EXPECT_EQ(seen[i], i);
    for (const auto& w : written) EXPECT_TRUE(w && w->has_value());
  }
}

// A lot goes in as far as there is room, the rest waits its turn behind writers already waiting.
TEST_F(frameChannelTest, aLotTakesTheRoomThereIsAndTheRestWaitsInLine) {
  open({.guestSlots = 8, .guestRoomMark = 4, .fromGuestFrames = 4, .fromGuestBytes = 3000});
  // Two large frames fill the byte bound: the third waits, and the lot's small frames, which
  // would fit, must not pass it.
  std::vector<std::optional<common::result<void>>> single(3);
  for (std::uint32_t i = 0; i < 3; ++i) {
    spawn([&, i]() -> asio::awaitable<void> {
      single[i] = co_await channel->writeFromGuest(numberedFrame(1400, i));
    });
  }
  runAll();
  EXPECT_FALSE(single[2].has_value()) << "the third frame waits for room";

  std::vector<bytes> lot;
  for (std::uint32_t i = 3; i < 15; ++i) lot.push_back(numberedFrame(100, i));
  std::vector<std::span<const std::uint8_t>> views(lot.begin(), lot.end());
  std::optional<common::result<void>> lotWritten;
  spawn([&]() -> asio::awaitable<void> {
    lotWritten = co_await channel->writeManyFromGuest(views);
  });
  runAll();

  std::vector<std::uint32_t> seen;
  guestFrameBatch batch;
  for (int round = 0; round < 10 && seen.size() < 15; ++round) {
    spawn([&]() -> asio::awaitable<void> {
      const auto taken = co_await channel->takeFromGuest(batch);
      if (!taken) co_return;
      EXPECT_LE(batch.size(), 4u);
      for (const auto& f : batch) seen.push_back(frameNumber(f));
      channel->recycle(batch);
    });
    runAll();
  }
  std::vector<std::uint32_t> expected(15);
  for (std::uint32_t i = 0; i < 15; ++i) expected[i] = i;
  EXPECT_EQ(seen, expected);
  ASSERT_TRUE(lotWritten && lotWritten->has_value());
  EXPECT_TRUE(single[2] && single[2]->has_value());

  // With room for all of it, a lot is one hand-off.
  spawn([&]() -> asio::awaitable<void> {
    lotWritten = co_await channel->writeManyFromGuest(std::span(views).first(3));
  });
  runAll();
  ASSERT_TRUE(lotWritten && lotWritten->has_value());
  spawn([&]() -> asio::awaitable<void> {
    const auto taken = co_await channel->takeFromGuest(batch);
    if (!taken) co_return;
    EXPECT_EQ(batch.size(), 3u);
    channel->recycle(batch);
  });
  runAll();
}

TEST_F(frameChannelTest, framesForTheGuestKeepOrderAndRoomIsAnnouncedOnceBelowTheMark) {
  open({.guestSlots = 6, .guestRoomMark = 3, .fromGuestFrames = 4, .fromGuestBytes = 3000});
  int roomCalls = 0;
  channel->onGuestRoom([&] { ++roomCalls; });
  for (std::uint32_t i = 0; i < 6; ++i) pushForGuest(numberedFrame(64, i));
  EXPECT_TRUE(channel->guestSlot().empty()) << "a full queue offers no slot";
  EXPECT_EQ(channel->guestQueued(), 6u);

  std::vector<std::uint32_t> seen;
  std::vector<std::size_t> roomCallsAt;
  spawn([&]() -> asio::awaitable<void> {
    bytes buffer(1514);
    for (int i = 0; i < 6; ++i) {
      auto n = co_await channel->readForGuest(buffer);
      if (!n) co_return;
      EXPECT_EQ(*n, 64u);
      seen.push_back(frameNumber(buffer));
      roomCallsAt.push_back(roomCalls);
    }
  });
  runAll();
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
  // Six queued: the fourth read leaves two, below the mark of three; later reads stay below it.
  EXPECT_EQ(roomCallsAt, (std::vector<std::size_t>{0, 0, 0, 1, 1, 1}));
}

TEST_F(frameChannelTest, burstReadsTakeWhatIsQueuedUpToTheirLimitAndWaitForMore) {
  open({.guestSlots = 6, .guestRoomMark = 3, .fromGuestFrames = 4, .fromGuestBytes = 3000});
  int roomCalls = 0;
  channel->onGuestRoom([&] { ++roomCalls; });
  for (std::uint32_t i = 0; i < 6; ++i) pushForGuest(numberedFrame(64 + i, i));

  collectedFrames sink;
  std::vector<std::size_t> counts;
  std::vector<int> roomCallsAt;
  std::optional<common::result<std::size_t>> last;
  spawn([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      auto n = co_await channel->readManyForGuest(sink, 4);
      if (!n) co_return;
      counts.push_back(*n);
      roomCallsAt.push_back(roomCalls);
    }
    last = co_await channel->readManyForGuest(sink, 4);
  });
  runAll();
  // Six queued: four, then the two left; the third read waits for a frame.
  EXPECT_EQ(counts, (std::vector<std::size_t>{4, 2}));
  EXPECT_EQ(roomCallsAt, (std::vector<int>{1, 1})) << "the queue fell below the mark once";
  pushForGuest(numberedFrame(100, 6));
  runAll();
  EXPECT_EQ(counts, (std::vector<std::size_t>{4, 2, 1}));
  ASSERT_EQ(sink.frames.size(), 7u);
  for (std::uint32_t i = 0; i < 6; ++i) {
    EXPECT_EQ(sink.frames[i], numberedFrame(64 + i, i)) << "frame " << i;
  }
  EXPECT_EQ(sink.frames[6], numberedFrame(100, 6));

  // A waiting burst read is woken by the close.
  EXPECT_FALSE(last.has_value());
  channel->closeDeviceSide();
  runAll();
  ASSERT_TRUE(last && !last->has_value());
  EXPECT_EQ(last->error().kind(), common::errorKind::closed);
}

// A sink with a byte budget (the relay's outbound lot): a burst ends at the frame that fills it,
// and the rest stay queued, counted in frames and bytes.
TEST_F(frameChannelTest, aBurstEndsAtTheFrameThatFillsTheSink) {
  struct budgetSink final : device::frameSink {
    void take(std::span<const std::uint8_t> frame) override { taken += frame.size(); }
    bool full() const override { return taken >= 250; }
    std::size_t taken = 0;
  };
  open({.guestSlots = 8, .guestRoomMark = 1, .fromGuestFrames = 4, .fromGuestBytes = 3000});
  for (std::uint32_t i = 0; i < 5; ++i) pushForGuest(numberedFrame(100, i));
  EXPECT_EQ(channel->guestQueueLoad().bytes, 500u);
  budgetSink sink;
  std::optional<common::result<std::size_t>> first;
  spawn([&]() -> asio::awaitable<void> { first = co_await channel->readManyForGuest(sink, 64); });
  runAll();
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ(**first, 3u) << "100 + 100 + 100 bytes: the third fills the budget of 250";
  EXPECT_EQ(channel->guestQueueLoad().frames, 2u);
  EXPECT_EQ(channel->guestQueueLoad().bytes, 200u);
}

// The network holds wake-ups for one burst of its work: the waiting reader wakes once, at the
// release, and finds the whole burst.
TEST_F(frameChannelTest, heldWakeUpsComeOnceAtTheReleaseWithTheWholeBurst) {
  open({});
  collectedFrames sink;
  std::vector<std::size_t> counts;
  spawn([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      auto n = co_await channel->readManyForGuest(sink, 64);
      if (!n) co_return;
      counts.push_back(*n);
    }
  });
  runAll();
  channel->holdGuestWakes();
  for (std::uint32_t i = 0; i < 5; ++i) pushForGuest(numberedFrame(60, i));
  runAll();
  EXPECT_TRUE(counts.empty()) << "a push while held must not wake the reader";
  channel->releaseGuestWakes();
  runAll();
  EXPECT_EQ(counts, (std::vector<std::size_t>{5}));

  // A release with nothing queued wakes nobody; after it, a push wakes the reader at once.
  channel->holdGuestWakes();
  channel->releaseGuestWakes();
  runAll();
  EXPECT_EQ(counts.size(), 1u);
  pushForGuest(numberedFrame(60, 5));
  runAll();
  EXPECT_EQ(counts, (std::vector<std::size_t>{5, 1}));
  ASSERT_EQ(sink.frames.size(), 6u);
  for (std::uint32_t i = 0; i < 6; ++i) EXPECT_EQ(frameNumber(sink.frames[i]), i);
}

TEST_F(frameChannelTest, aFrameLongerThanTheReadersBufferIsAnError) {
  open({});
  pushForGuest(numberedFrame(342, 1));
  std::optional<common::result<std::size_t>> got;
  spawn([&]() -> asio::awaitable<void> {
    bytes buffer(100);
    got = co_await channel->readForGuest(buffer);
  });
  runAll();
  ASSERT_TRUE(got && !got->has_value());
  EXPECT_EQ(got->error().message(), "invalid userspace Ethernet frame length 342");
}

TEST_F(frameChannelTest, closingEitherSideWakesEveryWaiterWithItsError) {
  struct closeCase {
    const char* name;
    bool deviceCloses;
    common::errorKind deviceRead, networkTake;
    std::string writeError;
  };
  const closeCase cases[] = {
      {"device closes", true, common::errorKind::closed, common::errorKind::endOfStream,
       "read/write on closed pipe"},
      {"network closes", false, common::errorKind::endOfStream, common::errorKind::closed,
       "write on a pipe whose reader is closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open({.guestSlots = 8, .guestRoomMark = 4, .fromGuestFrames = 1, .fromGuestBytes = 3000});
    std::optional<common::result<std::size_t>> read;
    std::optional<common::result<void>> first, second;
    bytes buffer(1514);
    spawn([&]() -> asio::awaitable<void> { read = co_await channel->readForGuest(buffer); });
    spawn([&]() -> asio::awaitable<void> {
      first = co_await channel->writeFromGuest(numberedFrame(60, 1));
      second = co_await channel->writeFromGuest(numberedFrame(60, 2));
    });
    runAll();
    ASSERT_TRUE(first && first->has_value());
    EXPECT_FALSE(read.has_value());
    EXPECT_FALSE(second.has_value()) << "the queue holds one frame: the second write waits";

    if (c.deviceCloses) {
      channel->closeDeviceSide();
      channel->closeDeviceSide();  // acts once
    } else {
      channel->closeNetworkSide();
      channel->closeNetworkSide();
    }
    runAll();
    ASSERT_TRUE(read && !read->has_value());
    EXPECT_EQ(read->error().kind(), c.deviceRead);
    ASSERT_TRUE(second && !second->has_value());
    EXPECT_EQ(second->error().message(), c.writeError);

    // The frame queued before the close is dropped with it.
    guestFrameBatch batch;
    std::optional<common::result<void>> take;
    spawn([&]() -> asio::awaitable<void> { take = co_await channel->takeFromGuest(batch); });
    runAll();
    ASSERT_TRUE(take && !take->has_value());
    EXPECT_EQ(take->error().kind(), c.networkTake);
    EXPECT_TRUE(batch.empty());
    EXPECT_TRUE(channel->guestSlot().empty());
  }
}

// Device and network on threads of their own, as in the gateway: every frame arrives once, whole
// and in order, both ways, through many wake-ups and full queues.
TEST(frameChannelThreads, framesCrossBetweenThreadsWholeAndInOrder) {
  for (bool bursts : {false, true}) {
    SCOPED_TRACE(bursts ? "the reader takes bursts" : "the reader takes one frame at a time");
    constexpr std::uint32_t frames = 20000;
    asio::io_context deviceSide, networkSide;
    frameChannel channel(networkSide.get_executor(),
                         {.guestSlots = 16, .guestRoomMark = 8, .fromGuestFrames = 8,
                          .fromGuestBytes = 8000});
    std::atomic<std::uint32_t> toNetworkOk{0}, toGuestOk{0};
    std::atomic<bool> failed{false};
    // Waits inside the channel are not Asio work: guards keep both contexts running until the
    // last of the three tasks ends.
    auto deviceWork = asio::make_work_guard(deviceSide);
    auto networkWork = asio::make_work_guard(networkSide);
    std::atomic<int> running{3};
    auto ended = [&] {
      if (--running == 0) {
        deviceSide.stop();
        networkSide.stop();
      }
    };

    asio::co_spawn(deviceSide, [&]() -> asio::awaitable<void> {
      for (std::uint32_t i = 0; i < frames; ++i) {
        const auto written = co_await channel.writeFromGuest(numberedFrame(60 + i % 1400, i));
        if (!written) break;
      }
      ended();
    }, asio::detached);
    auto wholeAndInOrder = [](std::span<const std::uint8_t> f, std::uint32_t i) {
      return f.size() == 60 + i % 1400 && frameNumber(f) == i &&
             f.back() == static_cast<std::uint8_t>(i);
    };
    asio::co_spawn(deviceSide, [&]() -> asio::awaitable<void> {
      bytes buffer(1514);
      collectedFrames sink;
      std::uint32_t i = 0;
      while (i < frames && !failed) {
        if (bursts) {
          sink.frames.clear();
          auto n = co_await channel.readManyForGuest(sink, 5);
          if (!n || *n != sink.frames.size() || *n > 5) failed = true;
          for (const auto& f : sink.frames) {
            if (!wholeAndInOrder(f, i++)) failed = true;
          }
        } else {
          auto n = co_await channel.readForGuest(buffer);
          if (!n || !wholeAndInOrder(std::span(buffer.data(), *n), i++)) failed = true;
        }
        if (!failed) toGuestOk = i;
      }
      ended();
    }, asio::detached);
    // The network's side: it takes batches and pushes frames for the guest while there is room,
    // as the stack does; room announcements come from the reader's thread.
    std::atomic<bool> room{false};
    channel.onGuestRoom([&] { room = true; });
    asio::co_spawn(networkSide, [&]() -> asio::awaitable<void> {
      guestFrameBatch batch;
      std::uint32_t expected = 0, pushed = 0;
      while (expected < frames || pushed < frames) {
        // With bursts, the network also holds the reader's wake-up to the end of each burst.
        if (bursts) channel.holdGuestWakes();
        while (pushed < frames) {
          auto slot = channel.guestSlot();
          if (slot.empty()) break;
          bytes f = numberedFrame(60 + pushed % 1400, pushed);
          std::memcpy(slot.data(), f.data(), f.size());
          channel.pushForGuest(f.size());
          ++pushed;
        }
        if (bursts) channel.releaseGuestWakes();
        if (expected < frames) {
          const auto taken = co_await channel.takeFromGuest(batch);
          if (!taken) break;
          for (const auto& f : batch) {
            if (f.size() != 60 + expected % 1400 || frameNumber(f) != expected) failed = true;
            ++expected;
          }
          toNetworkOk = expected;
          channel.recycle(batch);
        } else {
          // Only frames for the guest are left: give the reader time to make room.
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
      }
      ended();
    }, asio::detached);

    std::thread network([&] { networkSide.run_for(std::chrono::seconds(20)); });
    deviceSide.run_for(std::chrono::seconds(20));
    network.join();
    EXPECT_FALSE(failed);
    EXPECT_EQ(toNetworkOk.load(), frames);
    EXPECT_EQ(toGuestOk.load(), frames);
    EXPECT_TRUE(room.load());
  }
}

}  // namespace
}  // namespace tamrinet::usernet::host
