#include "nativemsg/message_io.hpp"

#include <unistd.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "common/async_completion.hpp"
#include "nativemsg/native_response.hpp"

namespace tamrinet::nativemsg {

namespace asio = boost::asio;
using common::error;
using common::result;

result<void> inputReader::readExactly(std::span<std::uint8_t> out) {
  std::size_t have = 0;
  while (have < out.size()) {
    if (start_ == end_) {
      ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
      if (n < 0) {
        if (errno == EINTR) continue;
        return common::fail(std::string("read standard input: ") + std::strerror(errno));
      }
      if (n == 0) return std::unexpected(have == 0 ? error::endOfStream() : error::truncated());
      start_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    std::size_t take = std::min(out.size() - have, end_ - start_);
    std::memcpy(out.data() + have, buffer_ + start_, take);
    start_ += take;
    have += take;
  }
  return {};
}

result<nativeRequest> readNativeRequest(inputReader& reader) {
  std::uint8_t prefix[4];
  if (auto r = reader.readExactly(prefix); !r) return std::unexpected(r.error());
  std::uint32_t length = prefix[0] | (std::uint32_t{prefix[1]} << 8) |
                         (std::uint32_t{prefix[2]} << 16) | (std::uint32_t{prefix[3]} << 24);
  if (length == 0 || length > maxNativeMessage) {
    return common::fail("invalid native message length " + std::to_string(length));
  }
  std::vector<std::uint8_t> body(length);
  if (auto r = reader.readExactly(body); !r) return std::unexpected(r.error());
  auto request = decodeNativeRequest(
      std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!request) return std::unexpected(request.error().wrap("decode native message"));
  return request;
}

// ---- writer ----

using writeHandler = asio::any_completion_handler<void(result<void>)>;

struct nativeMessageWriter::state {
  struct job {
    std::string bytes;
    writeHandler handler;
  };

  int fd;
  asio::any_io_executor executor;
  std::mutex mu;  // held while a job is queued or taken; the writer thread writes without it
  std::condition_variable wake;
  std::deque<job> jobs;
  bool stopping = false;

  result<void> writeAll(const std::string& bytes) const {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return common::fail(std::string("write standard output: ") + std::strerror(errno));
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    return {};
  }

  // The writer thread is detached: a write that blocks on a reader that never reads again must
  // not keep the process from ending.
  static void run(std::shared_ptr<state> self) {
    while (true) {
      std::unique_lock lock(self->mu);
      self->wake.wait(lock, [&] { return self->stopping || !self->jobs.empty(); });
      if (self->jobs.empty()) return;
      job next(std::move(self->jobs.front()));
      self->jobs.pop_front();
      lock.unlock();
      result<void> outcome = self->writeAll(next.bytes);
      common::completeLater(std::move(next.handler), std::move(outcome), self->executor);
    }
  }
};

nativeMessageWriter::nativeMessageWriter(int fd, asio::any_io_executor executor)
    : state_(std::make_shared<state>()) {
  state_->fd = fd;
  state_->executor = std::move(executor);
  std::thread(state::run, state_).detach();
}

nativeMessageWriter::~nativeMessageWriter() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->wake.notify_all();
}

asio::awaitable<result<void>> nativeMessageWriter::write(std::string_view type,
                                                         std::string_view data,
                                                         std::string_view errorText) {
  std::string json = encodeNativeResponse(type, data, errorText);
  if (json.size() > maxNativeMessage) {
    co_return common::fail("native message exceeds " + std::to_string(maxNativeMessage) +
                           " bytes");
  }
  std::string bytes;
  bytes.reserve(4 + json.size());
  auto n = static_cast<std::uint32_t>(json.size());
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  bytes.append(json);

  auto self = state_;
  auto initiate = [self, &bytes](writeHandler handler) {
    {
      std::lock_guard lock(self->mu);
      self->jobs.push_back(state::job{std::move(bytes), std::move(handler)});
    }
    self->wake.notify_one();
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(result<void>)>(
      initiate, asio::use_awaitable);
}

}  // namespace tamrinet::nativemsg
