// A wake-up call between tasks of one strand: wait() returns at the next notify(), which wakes
// every task waiting at that moment. Nothing is remembered: a notify() with nobody waiting is
// lost, so a task tests its condition first and waits only while it does not hold (on one
// strand nothing can slip in between the test and the wait). Needs Asio.
//
// It is a steady timer that never expires, woken by cancelling its waits. Cancelling leaves the
// expiry as it is, so one task waiting again cannot cancel another's wait.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <tuple>

namespace tamrinet::common {

class wakeSignal {
 public:
  explicit wakeSignal(const boost::asio::any_io_executor& executor)
      : timer_(executor, boost::asio::steady_timer::time_point::max()) {}

  // What it gives means nothing: the wait always ends by a notify() or by the timer's
  // destruction.
  boost::asio::awaitable<std::tuple<boost::system::error_code>> wait() {
    return timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  void notify() { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
};

}  // namespace tamrinet::common
