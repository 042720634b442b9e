#include "nativemsg/message_io.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/async_completion.hpp"
#include "nativemsg/completion_fence.hpp"
#include "nativemsg/byte_stream.hpp"
#include "nativemsg/native_response.hpp"

namespace tamrinet::nativemsg {

namespace asio = boost::asio;
using common::error;
using common::makeWaiter;
using common::result;
using common::waiter;

// ---- reader ----

namespace {

// Requests read ahead of the host loop: enough to keep the loop busy, few enough that a loop
// held back by its device holds the browser back too.
constexpr std::size_t readAhead = 16;
// Frames queued for standard output ahead of the writer thread.
constexpr std::size_t framesInFlight = 32;

}  // namespace

struct nativeRequestReader::state {
  inputReader input;
  asio::any_io_executor executor;
  std::mutex mu;
  std::condition_variable room;
  std::deque<result<nativeRequest>> ready;
  std::optional<waiter<result<nativeRequest>>> consumer;
  bool stopping = false;
  completionFence fence;

  state(int fd, asio::any_io_executor ex) : input(fd), executor(std::move(ex)) {}

  // Detached like the writer: a read that blocks forever must not keep the process alive.
  static void run(std::shared_ptr<state> self) {
    while (true) {
      result<nativeRequest> request = readNativeRequest(self->input);
      bool last = !request.has_value();
      std::optional<waiter<result<nativeRequest>>> wake;
      {
        std::unique_lock lock(self->mu);
        self->room.wait(lock, [&] { return self->stopping || self->ready.size() < readAhead; });
        if (self->stopping) return;
        if (self->consumer) {
          wake.emplace(std::move(*self->consumer));
          self->consumer.reset();
        } else {
          self->ready.push_back(std::move(request));
        }
      }
      if (wake) self->fence.pass([&] { std::move(*wake).complete(std::move(request)); });
      if (last) return;
    }
  }
};

nativeRequestReader::nativeRequestReader(int fd, asio::any_io_executor executor)
    : state_(std::make_shared<state>(fd, std::move(executor))) {
  useBinaryMode(fd);
  std::thread(state::run, state_).detach();
}

void nativeRequestReader::stopCompletions() { state_->fence.close(); }

nativeRequestReader::~nativeRequestReader() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->room.notify_all();
}

asio::awaitable<result<nativeRequest>> nativeRequestReader::next() {
  auto self = state_;
  {
    std::lock_guard lock(self->mu);
    if (!self->ready.empty()) {
      result<nativeRequest> r = std::move(self->ready.front());
      self->ready.pop_front();
      self->room.notify_one();
      co_return r;
    }
  }
  auto initiate = [self](auto handler) {
    std::optional<result<nativeRequest>> now;
    {
      std::lock_guard lock(self->mu);
      if (self->ready.empty()) {
        self->consumer.emplace(makeWaiter<result<nativeRequest>>(std::move(handler), self->executor));
        return;
      }
      now.emplace(std::move(self->ready.front()));
      self->ready.pop_front();
      self->room.notify_one();
    }
    makeWaiter<result<nativeRequest>>(std::move(handler), self->executor).complete(std::move(*now));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(result<nativeRequest>)>(initiate, asio::use_awaitable);
}

// ---- writer ----

struct nativeMessageWriter::state {
  struct job {
    std::string bytes;
    std::optional<waiter<result<void>>> written;  // set for answers that wait for their write
  };

  int fd;
  asio::any_io_executor executor;
  std::mutex mu;  // guards the fields below; the writer thread writes without it
  std::condition_variable wake;
  std::deque<job> jobs;
  std::size_t queuedFrames = 0;
  std::optional<waiter<result<void>>> frameSpace;  // a relay waiting for room
  std::optional<common::error> failed;
  bool stopping = false;
  completionFence fence;

  // The bytes are moved out: after the write only the waiters of the jobs are needed.
  result<void> writeBatch(std::vector<job>& batch) const {
    std::vector<std::string> pieces;
    pieces.reserve(batch.size());
    for (auto& j : batch) pieces.push_back(std::move(j.bytes));
    return writeAll(fd, pieces);
  }

  // Detached: a write that blocks on a reader that never reads again must not keep the process
  // from ending. Everything queued is written together (one writev on POSIX).
  static void run(std::shared_ptr<state> self) {
    std::vector<job> batch;
    while (true) {
      std::optional<common::error> earlier;
      {
        std::unique_lock lock(self->mu);
        self->wake.wait(lock, [&] { return self->stopping || !self->jobs.empty(); });
        if (self->jobs.empty()) return;
        while (!self->jobs.empty()) {
          batch.push_back(std::move(self->jobs.front()));
          self->jobs.pop_front();
        }
        earlier = self->failed;
      }
      result<void> outcome = earlier ? result<void>(common::fail(*earlier)) : self->writeBatch(batch);
      std::optional<waiter<result<void>>> space;
      {
        std::lock_guard lock(self->mu);
        if (!outcome && !self->failed) self->failed = outcome.error();
        for (auto& j : batch) {
          if (!j.written) --self->queuedFrames;
        }
        if (self->frameSpace) {
          space.emplace(std::move(*self->frameSpace));
          self->frameSpace.reset();
        }
      }
      self->fence.pass([&] {
        for (auto& j : batch) {
          if (j.written) std::move(*j.written).complete(outcome);
        }
        if (space) std::move(*space).complete(outcome);
      });
      batch.clear();
    }
  }
};

nativeMessageWriter::nativeMessageWriter(int fd, asio::any_io_executor executor)
    : state_(std::make_shared<state>()) {
  state_->fd = fd;
  useBinaryMode(fd);
  state_->executor = std::move(executor);
  std::thread(state::run, state_).detach();
}

void nativeMessageWriter::stopCompletions() { state_->fence.close(); }

nativeMessageWriter::~nativeMessageWriter() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->wake.notify_all();
}

namespace {

common::result<std::string> framed(std::string_view type, std::string_view data,
                                   std::string_view errorText) {
  std::string json = encodeNativeResponse(type, data, errorText);
  if (json.size() > maxNativeMessage) {
    return common::fail("native message exceeds " + std::to_string(maxNativeMessage) + " bytes");
  }
  std::string bytes;
  bytes.reserve(4 + json.size());
  auto n = static_cast<std::uint32_t>(json.size());
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  bytes.append(json);
  return bytes;
}

}  // namespace

asio::awaitable<result<void>> nativeMessageWriter::write(std::string_view type,
                                                         std::string_view data,
                                                         std::string_view errorText) {
  auto bytes = framed(type, data, errorText);
  if (!bytes) co_return common::fail(bytes.error());
  auto self = state_;
  auto initiate = [self, &bytes](auto handler) {
    {
      std::lock_guard lock(self->mu);
      self->jobs.push_back(state::job{std::move(*bytes), std::nullopt});
      self->jobs.back().written.emplace(makeWaiter<result<void>>(std::move(handler), self->executor));
    }
    self->wake.notify_one();
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(result<void>)>(
      initiate, asio::use_awaitable);
}

asio::awaitable<result<void>> nativeMessageWriter::writeFrame(std::string_view base64Frame) {
  auto bytes = framed("frame", base64Frame, "");
  if (!bytes) co_return common::fail(bytes.error());
  auto self = state_;
  while (true) {
    {
      std::lock_guard lock(self->mu);
      if (self->failed) co_return common::fail(*self->failed);
      if (self->queuedFrames < framesInFlight) {
        self->jobs.push_back(state::job{std::move(*bytes), std::nullopt});
        ++self->queuedFrames;
        self->wake.notify_one();
        co_return result<void>{};
      }
    }
    // Wait for the writer thread to make room (or fail), then try again.
    auto initiate = [self](auto handler) {
      {
        std::lock_guard lock(self->mu);
        if (self->queuedFrames >= framesInFlight && !self->failed) {
          self->frameSpace.emplace(makeWaiter<result<void>>(std::move(handler), self->executor));
          return;
        }
      }
      makeWaiter<result<void>>(std::move(handler), self->executor).complete(result<void>{});
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(result<void>)>(
        initiate, asio::use_awaitable);
  }
}

}  // namespace tamrinet::nativemsg
