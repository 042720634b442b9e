#include "gateway/capture_readers.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>

namespace tamrinet::gateway {

namespace asio = boost::asio;

captureReader::captureReader(std::uint64_t readerId, captureRequest wanted,
                             const asio::any_io_executor& executor)
    : id(readerId),
      request(std::move(wanted)),
      startedAt(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())),
      channel(captureRingBytes),
      executor_(executor),
      signal_(executor),
      endBound_(executor) {}

void captureReader::wake() {
  asio::post(executor_, [weak = weak_from_this()] {
    if (auto reader = weak.lock()) reader->signal_.notify();
  });
}

void captureReader::askToEnd() {
  asio::post(executor_, [weak = weak_from_this()] {
    auto reader = weak.lock();
    if (!reader || reader->endAsked_) return;
    reader->endAsked_ = true;
    reader->signal_.notify();
    reader->endBound_.expires_after(captureEndBound);
    reader->endBound_.async_wait([weak](boost::system::error_code ec) {
      auto late = weak.lock();
      if (!ec && late && late->stream_ != nullptr) late->stream_->abort();
    });
  });
}

void captureReader::detach() {
  stream_ = nullptr;
  endBound_.cancel();
}

common::expected<std::shared_ptr<captureReader>, captureRefusal> captureReaders::add(
    captureRequest request, const asio::any_io_executor& executor) {
  std::lock_guard lock(mu_);
  if (ending_) return common::unexpected(captureRefusal::shuttingDown);
  if (readers_.size() >= maxCaptureReaders) return common::unexpected(captureRefusal::tooMany);
  auto reader = std::make_shared<captureReader>(++lastId_, std::move(request), executor);
  readers_.push_back(reader);
  generation_.fetch_add(1, std::memory_order_release);
  return reader;
}

void captureReaders::remove(std::uint64_t id) {
  std::lock_guard lock(mu_);
  if (std::erase_if(readers_, [id](const auto& r) { return r->id == id; }) > 0) {
    generation_.fetch_add(1, std::memory_order_release);
  }
}

bool captureReaders::end(std::uint64_t id) {
  std::shared_ptr<captureReader> found;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(readers_.begin(), readers_.end(), [id](const auto& r) { return r->id == id; });
    if (it == readers_.end()) return false;
    found = *it;
  }
  found->askToEnd();
  return true;
}

void captureReaders::endAll() {
  std::vector<std::shared_ptr<captureReader>> all;
  {
    std::lock_guard lock(mu_);
    ending_ = true;
    all = readers_;
  }
  for (const auto& reader : all) reader->askToEnd();
}

std::vector<std::shared_ptr<captureReader>> captureReaders::list() const {
  std::lock_guard lock(mu_);
  return readers_;
}

}  // namespace tamrinet::gateway
