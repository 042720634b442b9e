// One writer at a time on a stream written by two tasks of one strand (a WebSocket's reader with
// its pongs and close frames, its sender with data frames), so that frames never interleave.
// A writer that finds the gate taken waits until it is free or shut; once shut (the connection
// closed) the gate lets nobody in. Waiting costs a timer wait only when the gate is contended.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/wake_signal.hpp"

namespace tamrinet::websocket {

class writeGate {
 public:
  explicit writeGate(const boost::asio::any_io_executor& executor) : wake_(executor) {}

  // True once the caller holds the gate; false when it is shut.
  boost::asio::awaitable<bool> enter() {
    while (busy_ && !shut_) co_await wake_.wait();
    if (shut_) co_return false;
    busy_ = true;
    co_return true;
  }

  void leave() {
    busy_ = false;
    wake_.notify();
  }

  void shut() {
    shut_ = true;
    wake_.notify();
  }

 private:
  common::wakeSignal wake_;
  bool busy_ = false;
  bool shut_ = false;
};

}  // namespace tamrinet::websocket
