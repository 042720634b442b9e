#include "usernet/host/frame_channel.hpp"

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/async_completion.hpp"
#include "usernet/host/guest_frame_queue.hpp"

namespace tamrinet::usernet::host {

namespace asio = boost::asio;
using common::error;
using common::makeWaiter;
using common::result;
using common::waiter;

namespace {
// A buffer that once held a jumbo frame is not kept: spare buffers stay small.
constexpr std::size_t largestSpareBuffer = 2048;
}  // namespace

error closedPipeError() { return error("read/write on closed pipe", common::errorKind::closed); }

namespace {
// A write from the guest after the network's side closed.
error readerClosedError() { return error("write on a pipe whose reader is closed"); }
}  // namespace

struct frameChannelState {
  frameChannelState(asio::any_io_executor ex, frameChannelLimits l)
      : executor(std::move(ex)), limits(l), toGuest(l.guestSlots) {}

  struct waitingWriter {
    std::span<const std::uint8_t> frame;
    waiter<result<void>> writer;
  };

  // Queues a copy of frame for the network if there is room. Under the lock.
  bool admit(std::span<const std::uint8_t> frame) {
    if (fromGuest.size() >= limits.fromGuestFrames) return false;
    if (!fromGuest.empty() && fromGuestBytes + frame.size() > limits.fromGuestBytes) return false;
    std::vector<std::uint8_t> buffer;
    if (!spare.empty()) {
      buffer = std::move(spare.back());
      spare.pop_back();
    }
    buffer.assign(frame.begin(), frame.end());
    fromGuest.push_back(std::move(buffer));
    fromGuestBytes += frame.size();
    return true;
  }

  // Lets in waiting writers, oldest first, while there is room. Under the lock.
  void admitWaitingWriters(std::vector<waiter<result<void>>>& done) {
    while (!writers.empty() && admit(writers.front().frame)) {
      done.push_back(std::move(writers.front().writer));
      writers.pop_front();
    }
  }

  void dropFromGuest() {
    for (auto& buffer : fromGuest) keepSpare(std::move(buffer));
    fromGuest.clear();
    fromGuestBytes = 0;
  }

  void keepSpare(std::vector<std::uint8_t>&& buffer) {
    if (spare.size() < limits.fromGuestFrames && buffer.capacity() <= largestSpareBuffer) {
      buffer.clear();
      spare.push_back(std::move(buffer));
    }
  }

  asio::any_io_executor executor;
  frameChannelLimits limits;
  mutable std::mutex mu;
  bool deviceClosed = false;
  bool networkClosed = false;

  guestFrameQueue toGuest;
  bool guestWakesHeld = false;
  std::optional<waiter<result<void>>> guestReader;  // the device's reader, waiting for a frame
  std::function<void()> roomHandler;

  guestFrameBatch fromGuest;
  std::size_t fromGuestBytes = 0;
  std::vector<std::vector<std::uint8_t>> spare;
  std::deque<waitingWriter> writers;
  std::optional<waiter<result<void>>> networkReader;  // the network, waiting for guest frames
};

namespace {

// Waiters are moved by construction only (see async_completion.hpp), never swapped or assigned.
std::optional<waiter<result<void>>> take(std::optional<waiter<result<void>>>& slot) {
  std::optional<waiter<result<void>>> taken;
  if (slot) {
    taken.emplace(std::move(*slot));
    slot.reset();
  }
  return taken;
}

void wake(std::optional<waiter<result<void>>> w) {
  if (w) std::move(*w).complete(result<void>{});
}

void wakeAll(std::vector<waiter<result<void>>>& waiters, const result<void>& value) {
  for (auto& w : waiters) std::move(w).complete(value);
}

// Suspends until woken through `slot`, unless `ready` already holds under the lock. What the
// wait gives means nothing: the caller looks again.
template <class Ready>
asio::awaitable<void> waitIn(frameChannelState& s, std::optional<waiter<result<void>>> frameChannelState::*slot,
                             Ready ready) {
  auto initiate = [&s, slot, ready](auto handler) {
    {
      std::lock_guard lock(s.mu);
      if (!ready()) {
        (s.*slot).emplace(makeWaiter<result<void>>(std::move(handler), s.executor));
        return;
      }
    }
    makeWaiter<result<void>>(std::move(handler), s.executor).complete(result<void>{});
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(result<void>)>(
      initiate, asio::use_awaitable);
}

}  // namespace

frameChannel::frameChannel(asio::any_io_executor executor, frameChannelLimits limits)
    : state_(std::make_unique<frameChannelState>(std::move(executor), limits)) {}

frameChannel::~frameChannel() = default;

namespace {

// Hands queued frames for the guest to `take` (under the lock), up to maxFrames and until `full`
// holds after one, waiting while none is queued; the result is the sum of what `take` gave for
// each. A frame `take` refuses stays queued: its error is the result when it is the first.
template <class Take, class Full>
asio::awaitable<result<std::size_t>> readQueued(frameChannelState& s, std::size_t maxFrames,
                                                Take take, Full full) {
  for (;;) {
    std::function<void()> room;
    std::optional<result<std::size_t>> now;
    {
      std::lock_guard lock(s.mu);
      if (s.deviceClosed) {
        now = common::fail(closedPipeError());
      } else if (!s.toGuest.empty()) {
        const std::size_t before = s.toGuest.size();
        std::size_t taken = 0, sum = 0;
        while (taken < maxFrames && !s.toGuest.empty()) {
          auto r = take(s.toGuest.front());
          if (!r) {
            if (taken == 0) now = common::fail(std::move(r.error()));
            break;
          }
          s.toGuest.pop();
          ++taken;
          sum += *r;
          if (full()) break;
        }
        if (taken > 0) {
          now = sum;
          const std::size_t mark = s.limits.guestRoomMark;
          if (before >= mark && s.toGuest.size() < mark) room = s.roomHandler;
        }
      } else if (s.networkClosed) {
        now = common::fail(error::endOfStream());
      }
    }
    if (room) room();
    if (now) co_return std::move(*now);
    co_await waitIn(s, &frameChannelState::guestReader,
                    [&s] { return s.deviceClosed || s.networkClosed || !s.toGuest.empty(); });
  }
}

}  // namespace

// Not coroutines themselves: one coroutine frame per read.
asio::awaitable<result<std::size_t>> frameChannel::readForGuest(std::span<std::uint8_t> buffer) {
  auto copy = [buffer](std::span<const std::uint8_t> frame) -> result<std::size_t> {
    if (frame.size() > buffer.size()) {
      return common::fail(
          error("invalid userspace Ethernet frame length " + std::to_string(frame.size())));
    }
    std::memcpy(buffer.data(), frame.data(), frame.size());
    return frame.size();
  };
  return readQueued(*state_, 1, copy, [] { return false; });
}

asio::awaitable<result<std::size_t>> frameChannel::readManyForGuest(device::frameSink& sink,
                                                                    std::size_t maxFrames) {
  return readQueued(
      *state_, std::max<std::size_t>(maxFrames, 1),
      [&sink](std::span<const std::uint8_t> frame) -> result<std::size_t> {
        sink.take(frame);
        return std::size_t{1};
      },
      [&sink] { return sink.full(); });
}

asio::awaitable<result<void>> frameChannel::writeFromGuest(std::span<const std::uint8_t> frame) {
  frameChannelState& s = *state_;
  std::optional<waiter<result<void>>> network;
  bool admitted = false;
  {
    std::lock_guard lock(s.mu);
    if (s.deviceClosed) co_return common::fail(closedPipeError());
    if (s.networkClosed) co_return common::fail(readerClosedError());
    admitted = s.writers.empty() && s.admit(frame);
    if (admitted) network = take(s.networkReader);
  }
  if (admitted) {
    wake(std::move(network));
    co_return result<void>{};
  }
  // No room: wait in line. The network lets the frame in (copying it) before it wakes us, so the
  // frame's bytes are only read while this task is suspended.
  auto initiate = [&s, frame](auto handler) {
    std::optional<result<void>> now;
    std::optional<waiter<result<void>>> network;
    {
      std::lock_guard lock(s.mu);
      if (s.deviceClosed) {
        now = common::fail(closedPipeError());
      } else if (s.networkClosed) {
        now = common::fail(readerClosedError());
      } else if (s.writers.empty() && s.admit(frame)) {
        now = result<void>{};
        network = take(s.networkReader);
      } else {
        s.writers.push_back({frame, makeWaiter<result<void>>(std::move(handler), s.executor)});
        return;
      }
    }
    wake(std::move(network));
    makeWaiter<result<void>>(std::move(handler), s.executor).complete(std::move(*now));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(result<void>)>(
      initiate, asio::use_awaitable);
}

asio::awaitable<result<void>> frameChannel::writeManyFromGuest(
    std::span<const std::span<const std::uint8_t>> frames) {
  frameChannelState& s = *state_;
  std::optional<waiter<result<void>>> network;
  std::size_t admitted = 0;
  {
    std::lock_guard lock(s.mu);
    if (s.deviceClosed) co_return common::fail(closedPipeError());
    if (s.networkClosed) co_return common::fail(readerClosedError());
    if (s.writers.empty()) {
      while (admitted < frames.size() && s.admit(frames[admitted])) ++admitted;
    }
    if (admitted > 0) network = take(s.networkReader);
  }
  wake(std::move(network));
  for (auto frame : frames.subspan(admitted)) {
    if (auto written = co_await writeFromGuest(frame); !written) co_return written;
  }
  co_return result<void>{};
}

void frameChannel::closeDeviceSide() {
  closeSide(&frameChannelState::deviceClosed, closedPipeError());
}

std::span<std::uint8_t> frameChannel::guestSlot() {
  frameChannelState& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.deviceClosed || s.networkClosed) return {};
  return s.toGuest.slot();
}

void frameChannel::pushForGuest(std::size_t length) {
  frameChannelState& s = *state_;
  std::optional<waiter<result<void>>> reader;
  {
    std::lock_guard lock(s.mu);
    if (s.deviceClosed || s.networkClosed) return;
    s.toGuest.push(length);
    if (!s.guestWakesHeld) reader = take(s.guestReader);
  }
  wake(std::move(reader));
}

void frameChannel::holdGuestWakes() {
  std::lock_guard lock(state_->mu);
  state_->guestWakesHeld = true;
}

void frameChannel::releaseGuestWakes() {
  frameChannelState& s = *state_;
  std::optional<waiter<result<void>>> reader;
  {
    std::lock_guard lock(s.mu);
    s.guestWakesHeld = false;
    if (!s.toGuest.empty()) reader = take(s.guestReader);
  }
  wake(std::move(reader));
}

std::size_t frameChannel::guestQueued() const {
  std::lock_guard lock(state_->mu);
  return state_->toGuest.size();
}

frameChannel::guestLoad frameChannel::guestQueueLoad() const {
  std::lock_guard lock(state_->mu);
  return {state_->toGuest.size(), state_->toGuest.bytes()};
}

void frameChannel::onGuestRoom(std::function<void()> handler) {
  std::lock_guard lock(state_->mu);
  state_->roomHandler = std::move(handler);
}

asio::awaitable<result<void>> frameChannel::takeFromGuest(guestFrameBatch& batch) {
  frameChannelState& s = *state_;
  for (;;) {
    std::optional<result<void>> now;
    std::vector<waiter<result<void>>> admitted;
    {
      std::lock_guard lock(s.mu);
      if (s.networkClosed) {
        now = common::fail(closedPipeError());
      } else if (!s.fromGuest.empty()) {
        batch.swap(s.fromGuest);
        s.fromGuestBytes = 0;
        s.admitWaitingWriters(admitted);
        now = result<void>{};
      } else if (s.deviceClosed) {
        now = common::fail(error::endOfStream());
      }
    }
    wakeAll(admitted, result<void>{});
    if (now) co_return std::move(*now);
    co_await waitIn(s, &frameChannelState::networkReader, [&s] {
      return s.deviceClosed || s.networkClosed || !s.fromGuest.empty();
    });
  }
}

void frameChannel::recycle(guestFrameBatch& batch) {
  frameChannelState& s = *state_;
  {
    std::lock_guard lock(s.mu);
    for (auto& buffer : batch) s.keepSpare(std::move(buffer));
  }
  batch.clear();
}

void frameChannel::closeNetworkSide() {
  closeSide(&frameChannelState::networkClosed, readerClosedError());
}

// Either side's close: every waiter wakes, waiting writers with `writersError`, and what was
// queued either way is dropped.
void frameChannel::closeSide(bool frameChannelState::*closed, error writersError) {
  frameChannelState& s = *state_;
  std::optional<waiter<result<void>>> reader, network;
  std::vector<waiter<result<void>>> writers;
  {
    std::lock_guard lock(s.mu);
    if (s.*closed) return;
    s.*closed = true;
    reader = take(s.guestReader);
    network = take(s.networkReader);
    for (auto& w : s.writers) writers.push_back(std::move(w.writer));
    s.writers.clear();
    s.dropFromGuest();
    s.toGuest.clear();
    s.roomHandler = nullptr;
  }
  wakeAll(writers, common::fail(std::move(writersError)));
  wake(std::move(reader));
  wake(std::move(network));
}

}  // namespace tamrinet::usernet::host
