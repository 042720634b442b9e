// One writer at a time on a stream written by two tasks of one strand (a WebSocket's reader with
// its pongs and close frames, its sender with data frames), so that frames never interleave.
// A writer that finds the gate taken waits until it is free or shut; once shut (the connection
// closed) the gate lets nobody in. Waiting costs a timer wait only when the gate is contended.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace tamrinet::websocket {

class writeGate {
 public:
  // The timer never expires: leave() and shut() wake its waiters by cancelling their waits,
  // which leaves its expiry as it is, so one waiter re-arming cannot cancel another.
  explicit writeGate(const boost::asio::any_io_executor& executor)
      : wake_(executor, std::chrono::steady_clock::time_point::max()) {}

  // True once the caller holds the gate; false when it is shut.
  boost::asio::awaitable<bool> enter() {
    while (busy_ && !shut_) {
      co_await wake_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    if (shut_) co_return false;
    busy_ = true;
    co_return true;
  }

  void leave() {
    busy_ = false;
    wake_.cancel();
  }

  void shut() {
    shut_ = true;
    wake_.cancel();
  }

 private:
  boost::asio::steady_timer wake_;
  bool busy_ = false;
  bool shut_ = false;
};

}  // namespace tamrinet::websocket
