#include "common/wake_signal.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace tamrinet::common {
namespace {

namespace asio = boost::asio;

// Waits `rounds` times, counting each wake-up.
asio::awaitable<void> waiter(wakeSignal& signal, int& wakes, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    co_await signal.wait();
    ++wakes;
  }
}

TEST(WakeSignal, NotifyWakesEveryTaskWaitingThen) {
  asio::io_context io;
  wakeSignal signal(io.get_executor());
  int first = 0, second = 0;
  asio::co_spawn(io, waiter(signal, first, 2), asio::detached);
  asio::co_spawn(io, waiter(signal, second, 2), asio::detached);
  io.poll();
  EXPECT_EQ(first + second, 0);
  signal.notify();
  io.poll();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  signal.notify();
  io.poll();
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 2);
}

TEST(WakeSignal, ATaskStartingToWaitWakesNoOther) {
  asio::io_context io;
  wakeSignal signal(io.get_executor());
  int first = 0, second = 0;
  asio::co_spawn(io, waiter(signal, first, 1), asio::detached);
  io.poll();
  asio::co_spawn(io, waiter(signal, second, 1), asio::detached);
  io.poll();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 0);
}

TEST(WakeSignal, ANotifyWithNobodyWaitingIsLost) {
  asio::io_context io;
  wakeSignal signal(io.get_executor());
  int wakes = 0;
  signal.notify();
  asio::co_spawn(io, waiter(signal, wakes, 1), asio::detached);
  io.poll();
  EXPECT_EQ(wakes, 0);
  signal.notify();
  io.poll();
  EXPECT_EQ(wakes, 1);
}

}  // namespace
}  // namespace tamrinet::common
