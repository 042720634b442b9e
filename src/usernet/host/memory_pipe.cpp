#include "usernet/host/memory_pipe.hpp"

#include "common/async_completion.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace tamrinet::usernet::host {

namespace asio = boost::asio;
using common::error;
using common::makeWaiter;
using common::result;
using common::waiter;

namespace {

struct pendingWrite {
  std::span<const std::uint8_t> parts[2];
  int part = 0;
  std::uint64_t serial = 0;  // names the unit, as its address may be reused once it is read out
  std::optional<waiter<result<void>>> writer;  // empty while the write has not suspended

  bool done() const { return part >= 2; }
  std::size_t take(std::span<std::uint8_t> into) {
    std::size_t copied = 0;
    while (part < 2 && copied < into.size()) {
      auto& p = parts[part];
      std::size_t n = std::min(p.size(), into.size() - copied);
      if (n > 0) std::memcpy(into.data() + copied, p.data(), n);
      copied += n;
      p = p.subspan(n);
      if (p.empty()) ++part;
    }
    skipEmptyParts();
    return copied;
  }
  // An empty part left at the end must not keep a unit whose bytes were all read waiting.
  void skipEmptyParts() {
    while (part < 2 && parts[part].empty()) ++part;
  }
};

struct pendingRead {
  std::span<std::uint8_t> buffer;
  waiter<result<std::size_t>> reader;
};

}  // namespace

// One direction per writing side: directions[s] carries what side s writes.
struct pipeState {
  struct direction {
    std::deque<pendingWrite> writes;
    std::optional<pendingRead> read;
  };

  explicit pipeState(asio::any_io_executor ex) : executor(std::move(ex)) {}

  asio::any_io_executor executor;
  std::mutex mu;
  direction directions[2];
  bool closed[2] = {false, false};
  std::uint64_t nextSerial = 0;
};

error closedPipeError() { return error("read/write on closed pipe", common::errorKind::closed); }

memoryPipeEnd::memoryPipeEnd(std::shared_ptr<pipeState> state, int side)
    : state_(std::move(state)), side_(side) {}

memoryPipeEnd::~memoryPipeEnd() { close(); }

namespace {

// What a read finds under the lock: a result at once, or nothing (it must wait). A writer whose
// unit was read out to the end is handed back to be woken outside the lock.
std::optional<result<std::size_t>> attemptRead(pipeState& s, int side,
                                               std::span<std::uint8_t> buffer,
                                               std::optional<waiter<result<void>>>& finished) {
  auto& d = s.directions[1 - side];
  if (s.closed[side]) return common::fail(closedPipeError());
  if (buffer.empty()) return std::size_t{0};
  if (!d.writes.empty()) {
    auto& w = d.writes.front();
    std::size_t n = w.take(buffer);
    if (w.done()) {
      if (w.writer) finished.emplace(std::move(*w.writer));
      d.writes.pop_front();
    }
    return n;
  }
  if (s.closed[1 - side]) return common::fail(error::endOfStream());
  return std::nullopt;
}

}  // namespace

asio::awaitable<result<std::size_t>> memoryPipeEnd::readSome(std::span<std::uint8_t> buffer) {
  pipeState& s = *state_;
  {
    // Fast path: bytes already offered are taken without suspending.
    std::optional<waiter<result<void>>> finished;
    std::optional<result<std::size_t>> now;
    {
      std::lock_guard lock(s.mu);
      now = attemptRead(s, side_, buffer, finished);
    }
    if (finished) std::move(*finished).complete(result<void>{});
    if (now) co_return std::move(*now);
  }
  auto initiate = [this, buffer](auto handler) {
    pipeState& s = *state_;
    std::optional<waiter<result<void>>> finished;
    std::optional<result<std::size_t>> now;
    {
      std::lock_guard lock(s.mu);
      now = attemptRead(s, side_, buffer, finished);
      if (!now) {
        s.directions[1 - side_].read.emplace(
            pendingRead{buffer, makeWaiter<result<std::size_t>>(std::move(handler), s.executor)});
        return;
      }
    }
    if (finished) std::move(*finished).complete(result<void>{});
    makeWaiter<result<std::size_t>>(std::move(handler), s.executor).complete(std::move(*now));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(result<std::size_t>)>(initiate, asio::use_awaitable);
}

asio::awaitable<result<void>> memoryPipeEnd::readExactly(std::span<std::uint8_t> buffer) {
  std::size_t have = 0;
  while (have < buffer.size()) {
    auto n = co_await readSome(buffer.subspan(have));
    if (!n) {
      if (have > 0 && n.error().kind() == common::errorKind::endOfStream) {
        co_return common::fail(error::truncated());
      }
      co_return common::fail(n.error());
    }
    have += *n;
  }
  co_return result<void>{};
}

asio::awaitable<result<void>> memoryPipeEnd::write(std::span<const std::uint8_t> head,
                                                   std::span<const std::uint8_t> body) {
  pipeState& s = *state_;
  pendingWrite w{{head, body}, 0, 0, std::nullopt};
  w.skipEmptyParts();

  // Offer the unit; a reader already waiting takes what fits at once. The write suspends only
  // when bytes are left for later reads.
  std::optional<waiter<result<std::size_t>>> reader;
  std::optional<result<std::size_t>> readValue;
  std::optional<result<void>> now;
  std::optional<std::uint64_t> queued;
  {
    std::lock_guard lock(s.mu);
    auto& d = s.directions[side_];
    if (s.closed[side_]) {
      now = common::fail(closedPipeError());
    } else if (s.closed[1 - side_]) {
      now = common::fail(error("write on a pipe whose reader is closed"));
    } else if (!w.done()) {
      if (d.writes.empty() && d.read) {
        readValue = w.take(d.read->buffer);
        reader.emplace(std::move(d.read->reader));
        d.read.reset();
      }
      if (!w.done()) {
        w.serial = ++s.nextSerial;
        queued = w.serial;
        d.writes.push_back(std::move(w));
      }
    }
  }
  if (reader) std::move(*reader).complete(std::move(*readValue));
  if (now) co_return std::move(*now);
  if (!queued) co_return result<void>{};

  // Wait until the unit is read out (or the pipe closes). The unit may finish before the
  // handler is stored: then the queue no longer holds it and the write completes at once.
  auto initiate = [this, serial = *queued](auto handler) {
    pipeState& s = *state_;
    std::optional<result<void>> done;
    {
      std::lock_guard lock(s.mu);
      auto& writes = s.directions[side_].writes;
      bool stillQueued = false;
      for (auto& pending : writes) {
        if (pending.serial == serial) {
          pending.writer.emplace(makeWaiter<result<void>>(std::move(handler), s.executor));
          stillQueued = true;
          break;
        }
      }
      if (stillQueued) return;
      done = s.closed[side_] || s.closed[1 - side_] ? result<void>(common::fail(closedPipeError()))
                                                    : result<void>{};
    }
    makeWaiter<result<void>>(std::move(handler), s.executor).complete(std::move(*done));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(result<void>)>(
      initiate, asio::use_awaitable);
}

bool memoryPipeEnd::writeWaiting() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return !state_->directions[1 - side_].writes.empty();
}

void memoryPipeEnd::close() {
  if (!state_) return;
  pipeState& s = *state_;
  std::vector<waiter<result<void>>> failedWrites;
  std::vector<std::pair<waiter<result<std::size_t>>, result<std::size_t>>> woken;
  {
    std::lock_guard lock(s.mu);
    if (s.closed[side_]) return;
    s.closed[side_] = true;
    // What this side writes: its queued writes fail; the other side's reader sees the end.
    auto& out = s.directions[side_];
    for (auto& w : out.writes) {
      if (w.writer) failedWrites.push_back(std::move(*w.writer));
    }
    out.writes.clear();
    if (out.read) {
      woken.emplace_back(std::move(out.read->reader), common::fail(error::endOfStream()));
      out.read.reset();
    }
    // What this side reads: its own reader fails; the other side's writes can never finish.
    auto& in = s.directions[1 - side_];
    if (in.read) {
      woken.emplace_back(std::move(in.read->reader), common::fail(closedPipeError()));
      in.read.reset();
    }
    for (auto& w : in.writes) {
      if (w.writer) failedWrites.push_back(std::move(*w.writer));
    }
    in.writes.clear();
  }
  for (auto& w : failedWrites) std::move(w).complete(common::fail(closedPipeError()));
  for (auto& [w, v] : woken) std::move(w).complete(std::move(v));
}

std::pair<std::unique_ptr<memoryPipeEnd>, std::unique_ptr<memoryPipeEnd>> makeMemoryPipe(
    asio::any_io_executor executor) {
  auto state = std::make_shared<pipeState>(std::move(executor));
  return {std::make_unique<memoryPipeEnd>(state, 0), std::make_unique<memoryPipeEnd>(state, 1)};
}

}  // namespace tamrinet::usernet::host
