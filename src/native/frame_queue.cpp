#include "native/frame_queue.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace tamrinet::native {

namespace asio = boost::asio;

bool frameQueue::tryPushLocked(frame& f, std::unique_lock<std::mutex>&) {
  if (frames_.size() >= capacity_) return false;
  if (consumer_) {
    // The consumer waits only on an empty queue, so the frame goes straight to it.
    std::move(*consumer_).complete(std::optional<frame>(std::move(f)));
    consumer_.reset();
  } else {
    frames_.push_back(std::move(f));
  }
  return true;
}

void frameQueue::admitProducersLocked() {
  while (frames_.size() < capacity_ && !producers_.empty()) {
    producer& p = producers_.front();
    frames_.push_back(std::move(p.waiting));
    std::move(*p.done).complete(true);
    producers_.pop_front();
  }
  if (frames_.size() < capacity_) room_.notify_one();
}

std::optional<frameQueue::frame> frameQueue::takeFrontLocked() {
  std::optional<frame> f(std::move(frames_.front()));
  frames_.pop_front();
  admitProducersLocked();
  return f;
}

bool frameQueue::pushWaiting(frame f) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (closed_) return false;
    if (tryPushLocked(f, lock)) return true;
    room_.wait(lock);
  }
}

template <class Token>
auto frameQueue::asyncPush(frame f, Token&& token) {
  return asio::async_initiate<Token, void(bool)>(
      [this](auto handler, frame f) {
        std::unique_lock lock(mutex_);
        if (closed_) {
          common::makeWaiter<bool>(std::move(handler), executor_).complete(false);
        } else if (tryPushLocked(f, lock)) {
          common::makeWaiter<bool>(std::move(handler), executor_).complete(true);
        } else {
          producer& p = producers_.emplace_back();
          p.waiting = std::move(f);
          p.done.emplace(common::makeWaiter<bool>(std::move(handler), executor_));
        }
      },
      token, std::move(f));
}

asio::awaitable<bool> frameQueue::push(frame f) {
  {
    std::unique_lock lock(mutex_);
    if (closed_) co_return false;
    if (tryPushLocked(f, lock)) co_return true;
  }
  co_return co_await asyncPush(std::move(f), asio::use_awaitable);
}

template <class Token>
auto frameQueue::asyncPop(Token&& token) {
  return asio::async_initiate<Token, void(std::optional<frame>)>(
      [this](auto handler) {
        std::unique_lock lock(mutex_);
        auto done = common::makeWaiter<std::optional<frame>>(std::move(handler), executor_);
        if (closed_ || consumer_) {
          // A second consumer is a caller's mistake; it gets the closed answer, not a hang.
          std::move(done).complete(std::nullopt);
        } else if (!frames_.empty()) {
          std::move(done).complete(takeFrontLocked());
        } else {
          consumer_.emplace(std::move(done));
        }
      },
      token);
}

asio::awaitable<std::optional<frameQueue::frame>> frameQueue::pop() {
  {
    std::unique_lock lock(mutex_);
    if (closed_) co_return std::nullopt;
    if (!frames_.empty() && !consumer_) co_return takeFrontLocked();
  }
  co_return co_await asyncPop(asio::use_awaitable);
}

void frameQueue::close() {
  std::unique_lock lock(mutex_);
  if (closed_) return;
  closed_ = true;
  if (consumer_) {
    std::move(*consumer_).complete(std::nullopt);
    consumer_.reset();
  }
  for (producer& p : producers_) std::move(*p.done).complete(false);
  producers_.clear();
  frames_.clear();
  room_.notify_all();
}

}  // namespace tamrinet::native
