// A suspended asynchronous operation that some other thread or task completes later: its handler
// and the executor it resumes on (a strand, say). Completion always posts, so the handler never
// runs inside the completer's lock or call. Needs Asio.
//
// Boost 1.81's any_completion_handler must never be move-assigned (its move assignment recurses):
// waiters are constructed and emplaced into optionals, never assigned.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <utility>

namespace tamrinet::common {

template <class T>
struct waiter {
  boost::asio::any_completion_handler<void(T)> handler;
  boost::asio::any_io_executor executor;

  void complete(T value) && {
    boost::asio::post(executor, [h = std::move(handler), v = std::move(value)]() mutable {
      std::move(h)(std::move(v));
    });
  }
};

// Takes the concrete handler (before type erasure, so that its executor is known as an I/O
// executor that can be posted to).
template <class T, class Handler>
waiter<T> makeWaiter(Handler&& handler, const boost::asio::any_io_executor& fallback) {
  boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler, fallback);
  return waiter<T>{boost::asio::any_completion_handler<void(T)>(std::forward<Handler>(handler)),
                   std::move(ex)};
}

}  // namespace tamrinet::common
