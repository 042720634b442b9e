#include "usernet/host/guest_frame_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <set>
#include <vector>

// Every allocation of this test program passes through here; only those made while `counting`
// is set are counted. The replacements pair malloc with free, which GCC cannot see through
// once they are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<bool> counting{false};
std::atomic<std::size_t> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tamrinet::usernet::host {
namespace {

struct countedAllocations {
  countedAllocations() {
    allocations = 0;
    counting = true;
  }
  ~countedAllocations() { counting = false; }
  std::size_t stop() {
    counting = false;
    return allocations;
  }
};

// Writes a frame of `length` bytes tagged `tag` into the queue's next slot.
const std::uint8_t* pushFrame(guestFrameQueue& queue, std::size_t length, std::uint8_t tag) {
  auto slot = queue.slot();
  if (slot.size() < length) return nullptr;
  for (std::size_t i = 0; i < length; ++i) slot[i] = static_cast<std::uint8_t>(tag + i);
  queue.push(length);
  return slot.data();
}

TEST(guestFrameQueueTest, aSteadyFlowOfFramesReusesItsSlotsAndAllocatesNothing) {
  guestFrameQueue queue(64);
  constexpr std::size_t deepest = 8;

  std::set<const std::uint8_t*> slots;
  std::size_t warmUp = 0;
  {
    countedAllocations counter;
    for (std::size_t i = 0; i < deepest; ++i) slots.insert(pushFrame(queue, 60, 0));
    while (!queue.empty()) queue.pop();
    warmUp = counter.stop();
  }
  EXPECT_GT(warmUp, 0u) << "the counter sees the slots being made";

  // Bursts of 1..deepest frames, each read out in order, as the guest writer does; the ring turns
  // many times over.
  std::size_t steady = 0;
  bool inOrder = true;
  bool onlyWarmUpSlots = true;
  {
    countedAllocations counter;
    for (int round = 0; round < 5000; ++round) {
      std::size_t burst = 1 + round % deepest;
      for (std::size_t k = 0; k < burst; ++k) {
        const std::uint8_t* at =
            pushFrame(queue, 60 + k * 100, static_cast<std::uint8_t>(round + k));
        onlyWarmUpSlots = onlyWarmUpSlots && slots.contains(at);
      }
      for (std::size_t k = 0; k < burst; ++k) {
        auto frame = queue.front();
        inOrder = inOrder && frame.size() == 60 + k * 100 &&
                  frame[0] == static_cast<std::uint8_t>(round + k);
        queue.pop();
      }
    }
    steady = counter.stop();
  }
  EXPECT_EQ(steady, 0u);
  EXPECT_TRUE(inOrder);
  EXPECT_TRUE(onlyWarmUpSlots) << "every frame went into a slot made during the warm-up";
}

TEST(guestFrameQueueTest, aFullQueueLendsNoSlotUntilTheFrontIsTaken) {
  guestFrameQueue queue(3);
  for (std::uint8_t i = 0; i < 3; ++i) ASSERT_NE(pushFrame(queue, 14, i), nullptr);
  EXPECT_TRUE(queue.slot().empty());
  EXPECT_EQ(queue.front()[0], 0);
  queue.pop();
  ASSERT_NE(pushFrame(queue, 14, 9), nullptr);
  std::vector<std::uint8_t> order;
  while (!queue.empty()) {
    order.push_back(queue.front()[0]);
    queue.pop();
  }
  EXPECT_EQ(order, (std::vector<std::uint8_t>{1, 2, 9}));
}

}  // namespace
}  // namespace tamrinet::usernet::host
