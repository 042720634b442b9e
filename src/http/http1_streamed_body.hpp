// The body of an HTTP/1.1 response sent while its handler produces it (responseStream in
// http_handler.hpp), for http1_connection.cpp only. The head goes out at the first write with
// "Transfer-Encoding: chunked" (an HTTP/1.0 client gets the body until the close instead) and
// "Connection: close"; each write is one chunk, written straight from the caller's bytes.
//
// While it runs nobody else reads the connection, so this does: a peer that goes away is seen
// even while nothing is being written, and what the peer sends meanwhile is dropped (nothing
// follows on this connection). After the handler, end() sends the last chunk, half-closes, and
// the same read is the lingering close; the connection is closed when end() returns.
#pragma once

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/task_failure.hpp"
#include "common/wake_signal.hpp"
#include "http/http1_response_text.hpp"
#include "http/http_handler.hpp"

namespace tamrinet::http {

// Connection: the HTTP/1 connection, which befriends this class and offers executor_,
// transport(), lowest(), writeAll(), closeStream(), deadline_, dates_ and responseHead_.
template <class Connection>
class http1StreamedBody final : public responseStream {
 public:
  http1StreamedBody(Connection& c, const httpResponse& response, bool http10, bool headRequest)
      : c_(c), response_(response), http10_(http10), headRequest_(headRequest) {}

  using responseStream::write;
  boost::asio::awaitable<common::result<void>> write(std::span<const bytes> pieces) override {
    namespace asio = boost::asio;
    if (gone_ || aborted_) {
      co_return common::fail(common::error("response stream closed", common::errorKind::closed));
    }
    c_.responseHead_.clear();
    if (!started_) {
      started_ = true;
      http1Framing framing;
      framing.headRequest = headRequest_;
      framing.close = true;
      framing.body = http10_ ? bodyFraming::untilClose : bodyFraming::chunked;
      appendHttp1ResponseHead(c_.responseHead_, response_.status(), response_.headers(), 0, framing,
                              c_.dates_.at(std::chrono::system_clock::now()));
      startWatch();
    }
    std::size_t length = 0;
    if (!headRequest_) {
      for (bytes piece : pieces) length += piece.size();
    }
    const bool chunk = !http10_ && length > 0;
    const std::string size = chunk ? http1ChunkSize(length) : std::string();
    text_.clear();
    text_.push_back(asio::buffer(c_.responseHead_));
    text_.push_back(asio::buffer(size));
    if (length > 0) {
      for (bytes piece : pieces) text_.push_back(asio::buffer(piece.data(), piece.size()));
    }
    if (chunk) text_.push_back(asio::buffer(http1ChunkEnd));
    if (asio::buffer_size(text_) == 0) co_return common::result<void>{};
    const auto ec = co_await c_.writeAll(text_);
    if (ec) {
      gone_ = true;
      co_return common::fail(common::error(ec.message(), common::errorKind::closed));
    }
    co_return common::result<void>{};
  }

  bool gone() const override { return gone_; }
  void onGone(std::function<void()> wake) override { wake_ = std::move(wake); }
  void abort() override {
    aborted_ = true;
    c_.closeStream();
  }

  bool started() const { return started_; }

  boost::asio::awaitable<void> end() {
    namespace asio = boost::asio;
    wake_ = nullptr;
    if (!gone_ && !aborted_ && !http10_ && !headRequest_) {
      (void)co_await c_.writeAll(asio::buffer(http1LastChunk));
    }
    boost::system::error_code ignored;
    c_.lowest().socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    c_.deadline_->set(std::chrono::steady_clock::now() + lingerTimeout);
    while (watching_) co_await watchEnded_->wait();
    c_.deadline_->clear();
    c_.closeStream();
  }

 private:
  // How long the peer may take to close its end once the body has ended.
  static constexpr std::chrono::seconds lingerTimeout{1};

  void startWatch() {
    watching_ = true;
    watchEnded_.emplace(c_.executor_);
    auto self = c_.shared_from_this();
    boost::asio::co_spawn(c_.executor_, watch(self, *this),
                          common::onTaskFailure("HTTP/1 response stream", [self] { self->closeStream(); }));
  }

  // `body` lives in the connection, which `self` keeps, and end() waits for this to finish.
  static boost::asio::awaitable<void> watch(std::shared_ptr<Connection> self, http1StreamedBody& body) {
    namespace asio = boost::asio;
    std::array<char, 4096> scratch;
    for (;;) {
      auto [ec, n] = co_await self->transport().async_read_some(
          asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    body.gone_ = true;
    body.watching_ = false;
    if (body.wake_) body.wake_();
    body.watchEnded_->notify();
  }

  Connection& c_;
  const httpResponse& response_;
  const bool http10_;
  const bool headRequest_;
  bool started_ = false;  // the head has gone out
  bool gone_ = false;     // the peer closed its end, or the connection failed
  bool aborted_ = false;
  bool watching_ = false;  // watch() runs
  std::function<void()> wake_;
  std::optional<common::wakeSignal> watchEnded_;
  std::vector<boost::asio::const_buffer> text_;  // what one write sends, reused
};

}  // namespace tamrinet::http
