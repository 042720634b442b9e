// The deadline of a connection's reads, cheap to move: moving it stores a time, and its one timer
// is re-armed only when the deadline moves before the time it waits for, or when it wakes before
// the deadline. A keep-alive connection that moves its deadline on every request thus touches the
// timer about once per deadline's length, not once per request. At the deadline `expire` runs once
// (it closes the socket, which ends the read in progress); the timer and `expire` run on the
// executor given, which must be the connection's strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace tamrinet::http {

class readDeadline {
 public:
  using clock = std::chrono::steady_clock;

  // `owner` guards the timer's handler: once the owner is gone, a late wake-up touches nothing.
  readDeadline(boost::asio::any_io_executor executor, std::weak_ptr<void> owner,
               std::function<void()> expire);

  void set(clock::time_point at);
  void clear() { deadline_ = clock::time_point::max(); }
  // For good: nothing expires afterwards.
  void stop();

 private:
  void arm(clock::time_point at);
  void wake();

  boost::asio::steady_timer timer_;
  std::weak_ptr<void> owner_;
  std::function<void()> expire_;
  clock::time_point deadline_ = clock::time_point::max();
  clock::time_point armedAt_ = clock::time_point::max();  // max: the timer does not wait
  bool stopped_ = false;
};

}  // namespace tamrinet::http
