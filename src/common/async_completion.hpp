// Completing a stored Asio handler from outside its own executor: the handler runs on its
// associated executor (a strand, say), never inside the caller's lock or call. Needs Asio.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <utility>

namespace tamrinet::common {

// Note: Boost 1.81's any_completion_handler must never be move-assigned (its move assignment
// recurses); construct it, emplace it into an optional, or swap it.
template <class Handler, class Value>
void completeLater(Handler handler, Value value, const boost::asio::any_io_executor& fallback) {
  boost::asio::post(fallback, [h = std::move(handler), v = std::move(value), fallback]() mutable {
    auto ex = boost::asio::get_associated_executor(h, fallback);
    boost::asio::dispatch(ex, [h = std::move(h), v = std::move(v)]() mutable {
      std::move(h)(std::move(v));
    });
  });
}

}  // namespace tamrinet::common
