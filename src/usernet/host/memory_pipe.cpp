#include "usernet/host/memory_pipe.hpp"

#include "common/async_completion.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace tamrinet::usernet::host {

namespace asio = boost::asio;
using common::error;
using common::completeLater;
using common::result;

// Never move-assign these (see common/async_completion.hpp): construct, emplace or swap.
using readHandler = asio::any_completion_handler<void(result<std::size_t>)>;
using writeHandler = asio::any_completion_handler<void(result<void>)>;

namespace {

struct pendingWrite {
  std::span<const std::uint8_t> parts[2];
  int part = 0;
  writeHandler handler;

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
    return copied;
  }
};

struct pendingRead {
  std::span<std::uint8_t> buffer;
  readHandler handler;
};

}  // namespace

// One direction per writing side: direction[s] carries what side s writes.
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
};

error closedPipeError() { return error("read/write on closed pipe", common::errorKind::closed); }

memoryPipeEnd::memoryPipeEnd(std::shared_ptr<pipeState> state, int side)
    : state_(std::move(state)), side_(side) {}

memoryPipeEnd::~memoryPipeEnd() { close(); }

asio::awaitable<result<std::size_t>> memoryPipeEnd::readSome(std::span<std::uint8_t> buffer) {
  auto initiate = [this, buffer](readHandler handler) {
    pipeState& s = *state_;
    std::optional<writeHandler> finishedWriter;
    std::optional<result<std::size_t>> now;
    {
      std::lock_guard lock(s.mu);
      auto& d = s.directions[1 - side_];
      if (s.closed[side_]) {
        now = std::unexpected(closedPipeError());
      } else if (buffer.empty()) {
        now = std::size_t{0};
      } else if (!d.writes.empty()) {
        auto& w = d.writes.front();
        now = w.take(buffer);
        if (w.done()) {
          finishedWriter.emplace(std::move(w.handler));
          d.writes.pop_front();
        }
      } else if (s.closed[1 - side_]) {
        now = std::unexpected(error::endOfStream());
      } else {
        d.read.emplace(pendingRead{buffer, std::move(handler)});
        return;
      }
    }
    if (finishedWriter) completeLater(std::move(*finishedWriter), result<void>{}, s.executor);
    completeLater(std::move(handler), std::move(*now), s.executor);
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
        co_return std::unexpected(error::truncated());
      }
      co_return std::unexpected(n.error());
    }
    have += *n;
  }
  co_return result<void>{};
}

asio::awaitable<result<void>> memoryPipeEnd::write(std::span<const std::uint8_t> head,
                                                   std::span<const std::uint8_t> body) {
  auto initiate = [this, head, body](writeHandler handler) {
    pipeState& s = *state_;
    std::optional<readHandler> reader;
    std::optional<result<std::size_t>> readValue;
    std::optional<result<void>> now;
    {
      std::lock_guard lock(s.mu);
      auto& d = s.directions[side_];
      pendingWrite w{{head, body}, 0, {}};
      if (head.empty()) w.part = 1;
      if (w.part == 1 && body.empty()) w.part = 2;
      if (s.closed[side_]) {
        now = std::unexpected(closedPipeError());
      } else if (s.closed[1 - side_]) {
        now = std::unexpected(error("write on a pipe whose reader is closed"));
      } else if (w.done()) {
        now = result<void>{};
      } else {
        if (d.writes.empty() && d.read) {
          readValue = w.take(d.read->buffer);
          reader.emplace(std::move(d.read->handler));
          d.read.reset();
        }
        if (w.done()) {
          now = result<void>{};
        } else {
          w.handler.swap(handler);
          d.writes.push_back(std::move(w));
        }
      }
    }
    if (reader) completeLater(std::move(*reader), std::move(*readValue), s.executor);
    if (now) completeLater(std::move(handler), std::move(*now), s.executor);
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(result<void>)>(
      initiate, asio::use_awaitable);
}

void memoryPipeEnd::close() {
  if (!state_) return;
  pipeState& s = *state_;
  std::vector<writeHandler> failedWrites;
  std::vector<std::pair<readHandler, result<std::size_t>>> woken;
  {
    std::lock_guard lock(s.mu);
    if (s.closed[side_]) return;
    s.closed[side_] = true;
    // What this side writes: its queued writes fail; the other side's reader sees the end.
    auto& out = s.directions[side_];
    for (auto& w : out.writes) failedWrites.push_back(std::move(w.handler));
    out.writes.clear();
    if (out.read) {
      woken.emplace_back(std::move(out.read->handler), std::unexpected(error::endOfStream()));
      out.read.reset();
    }
    // What this side reads: its own reader fails; the other side's writes can never finish.
    auto& in = s.directions[1 - side_];
    if (in.read) {
      woken.emplace_back(std::move(in.read->handler), std::unexpected(closedPipeError()));
      in.read.reset();
    }
    for (auto& w : in.writes) failedWrites.push_back(std::move(w.handler));
    in.writes.clear();
  }
  for (auto& h : failedWrites) {
    completeLater(std::move(h), result<void>(std::unexpected(closedPipeError())), s.executor);
  }
  for (auto& [h, v] : woken) completeLater(std::move(h), std::move(v), s.executor);
}

std::pair<std::unique_ptr<memoryPipeEnd>, std::unique_ptr<memoryPipeEnd>> makeMemoryPipe(
    asio::any_io_executor executor) {
  auto state = std::make_shared<pipeState>(std::move(executor));
  return {std::make_unique<memoryPipeEnd>(state, 0), std::make_unique<memoryPipeEnd>(state, 1)};
}

}  // namespace tamrinet::usernet::host
