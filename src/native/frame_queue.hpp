// Frames bound for the guest: a bounded queue with a one-shot closed signal. Producers are the
// adapter's reader thread (which blocks while the queue is full, so a slow guest holds the
// adapter back) and coroutines (replies to the guest); the one consumer is a coroutine.
//
// Once closed, every waiting and later push and pop returns at once: push with false, pop with
// nothing, even if frames are still queued.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "common/async_completion.hpp"

namespace tamrinet::native {

class frameQueue {
 public:
  using frame = std::vector<std::uint8_t>;

  frameQueue(boost::asio::any_io_executor executor, std::size_t capacity)
      : executor_(std::move(executor)), capacity_(capacity) {}

  // For a thread that may block: waits for room; false once closed.
  bool pushWaiting(frame f);
  // For a coroutine: the same without blocking its thread.
  boost::asio::awaitable<bool> push(frame f);
  // The next frame, or nothing once closed. One consumer at a time.
  boost::asio::awaitable<std::optional<frame>> pop();
  void close();

 private:
  struct producer {
    frame waiting;
    std::optional<common::waiter<bool>> done;
  };

  // Returns true when the frame was queued; otherwise the caller must wait.
  bool tryPushLocked(frame& f, std::unique_lock<std::mutex>& lock);
  void admitProducersLocked();
  // The front frame, making room for a waiting producer. The queue must not be empty.
  std::optional<frame> takeFrontLocked();

  template <class Token>
  auto asyncPush(frame f, Token&& token);
  template <class Token>
  auto asyncPop(Token&& token);

  boost::asio::any_io_executor executor_;
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable room_;
  std::deque<frame> frames_;
  std::deque<producer> producers_;
  std::optional<common::waiter<std::optional<frame>>> consumer_;
  bool closed_ = false;
};

}  // namespace tamrinet::native
