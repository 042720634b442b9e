// The fence between the native host's reader and writer threads and its executor: completions
// pass until it closes, none after, and closing waits for one on its way, which is what lets the
// host drop its io_context right after closing.
#include "nativemsg/completion_fence.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace tamrinet::nativemsg {
namespace {

using namespace std::chrono_literals;

TEST(CompletionFence, CompletionsPassUntilItClosesAndNoneAfter) {
  completionFence fence;
  int runs = 0;
  fence.pass([&] { ++runs; });
  fence.pass([&] { ++runs; });
  fence.close();
  fence.pass([&] { ++runs; });
  fence.close();
  fence.pass([&] { ++runs; });
  EXPECT_EQ(runs, 2);
}

TEST(CompletionFence, ClosingWaitsForACompletionOnItsWay) {
  completionFence fence;
  std::promise<void> inside;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread completer([&] {
    fence.pass([&] {
      inside.set_value();
      released.wait();
    });
  });
  inside.get_future().wait();
  std::atomic<bool> closed = false;
  std::thread closer([&] {
    fence.close();
    closed = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(closed.load()) << "close() returned while a completion was still running";
  release.set_value();
  closer.join();
  completer.join();
  EXPECT_TRUE(closed.load());
  int after = 0;
  fence.pass([&] { ++after; });
  EXPECT_EQ(after, 0);
}

}  // namespace
}  // namespace tamrinet::nativemsg
