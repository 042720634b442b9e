// The connection's half that owns the socket: one reader feeding nghttp2, one writer taking
// nghttp2's output as the socket accepts it (so output never runs far ahead of the peer), and a
// watchdog for the deadlines. All three and every stream's handler run on the connection's strand.
#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <vector>

#include "common/task_failure.hpp"
#include "http/http2_connection.hpp"
#include "http/http2_connection_impl.hpp"

namespace tamrinet::http {

namespace h2 {

bool http2Connection::open() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  std::unique_ptr<nghttp2_session_callbacks, void (*)(nghttp2_session_callbacks*)> callbacksGuard(
      callbacks, nghttp2_session_callbacks_del);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrameReceived);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onStreamClose);

  nghttp2_option* options = nullptr;
  if (nghttp2_option_new(&options) != 0) return false;
  std::unique_ptr<nghttp2_option, void (*)(nghttp2_option*)> optionsGuard(options,
                                                                          nghttp2_option_del);
  nghttp2_option_set_no_auto_window_update(options, 1);
  nghttp2_option_set_max_settings(options, maxSettingsEntries);
  nghttp2_option_set_stream_reset_rate_limit(options, resetBurst, resetsPerSecond);
  nghttp2_option_set_max_continuations(options, maxContinuations);
  if (nghttp2_session_server_new2(&session_, callbacks, this, options) != 0) return false;

  const std::array<nghttp2_settings_entry, 3> settings{{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, maxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(maxHeaderBytes)},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, streamWindow},
  }};
  return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) == 0;
}

asio::awaitable<void> http2Connection::run(std::shared_ptr<http2Connection> self) {
  const auto now = steadyClock::now();
  self->lastFrame_ = now;
  self->headerDeadline_ = now + readHeaderTimeout;
  if (self->context_->tracker.shuttingDown()) self->goAwayGracefully();
  asio::co_spawn(self->executor_, writeLoop(self), onFailure(self, "HTTP/2 writer"));
  asio::co_spawn(self->executor_, watchdogLoop(self), onFailure(self, "HTTP/2 watchdog"));
  co_await self->reader();
  self->finish();
}

std::function<void(std::exception_ptr)> http2Connection::onFailure(
    std::shared_ptr<http2Connection> self, std::string task) {
  return common::onTaskFailure(std::move(task), [self] { self->finish(); });
}

asio::awaitable<void> http2Connection::writeLoop(std::shared_ptr<http2Connection> self) {
  co_await self->writer();
}

asio::awaitable<void> http2Connection::watchdogLoop(std::shared_ptr<http2Connection> self) {
  while (!self->finished_) {
    self->watchdog_.expires_at(self->nextDeadline());
    co_await self->watchdog_.async_wait(tuple);  // also ends early when rearmed
    if (self->finished_) break;
    self->checkDeadlines();
  }
}

asio::awaitable<void> http2Connection::reader() {
  std::vector<std::uint8_t> input(readChunk);
  while (!finished_) {
    if (outputSize() >= outputHighWater && !lingering_) {
      co_await readWake_.wait();
      continue;
    }
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(input), tuple);
    if (ec || finished_) co_return;
    if (lingering_ || receiveFailed_) continue;
    lastFrame_ = steadyClock::now();
    ssize_t used = nghttp2_session_mem_recv(session_, input.data(), n);
    if (used < 0) onReceiveFailure(used);
    kick();
  }
}

asio::awaitable<void> http2Connection::writer() {
  while (!finished_) {
    while (pending_.size() < outputHighWater) {
      const std::uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        finish();  // only allocation fails here
        co_return;
      }
      if (n == 0) break;
      pending_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (pending_.empty()) {
      if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
        beginLinger();
        co_return;
      }
      co_await writeWake_.wait();
      continue;
    }
    writing_.swap(pending_);
    written_ = 0;
    writeActive_ = true;
    lastWriteProgress_ = steadyClock::now();
    rearm(lastWriteProgress_ + sendStallTimeout);
    while (written_ < writing_.size()) {
      auto [ec, n] = co_await stream_.async_write_some(
          asio::buffer(writing_.data() + written_, writing_.size() - written_), tuple);
      if (ec) {
        finish();
        co_return;
      }
      written_ += n;
      lastWriteProgress_ = steadyClock::now();
    }
    writing_.clear();
    written_ = 0;
    writeActive_ = false;
    readWake_.notify();
  }
}

void http2Connection::onReceiveFailure(ssize_t code) {
  std::uint32_t reason = NGHTTP2_INTERNAL_ERROR;
  if (code == NGHTTP2_ERR_BAD_CLIENT_MAGIC) reason = NGHTTP2_PROTOCOL_ERROR;
  if (code == NGHTTP2_ERR_FLOODED || code == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS) {
    reason = NGHTTP2_ENHANCE_YOUR_CALM;
  }
  receiveFailed_ = true;
  terminate(reason);
}

// GOAWAY, and the connection ends once it is written.
void http2Connection::terminate(std::uint32_t reason) {
  goingAway_ = true;
  headerDeadline_.reset();
  nghttp2_session_terminate_session(session_, reason);  // no effect when one is under way
  kick();
}

void http2Connection::goAwayGracefully() {
  if (goingAway_ || finished_) return;
  goingAway_ = true;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  kick();
}

// Everything is written: half-close and read until the peer closes or the linger time passes.
void http2Connection::beginLinger() {
  if (lingering_ || finished_) return;
  lingering_ = true;
  beast::error_code ignored;
  beast::get_lowest_layer(stream_).socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  lingerDeadline_ = steadyClock::now() + lingerTimeout;
  rearm(lingerDeadline_);
  readWake_.notify();
}

void http2Connection::finish() {
  if (finished_) return;
  finished_ = true;
  beast::error_code ignored;
  beast::get_lowest_layer(stream_).socket().close(ignored);
  writeWake_.notify();
  readWake_.notify();
  watchdog_.cancel();
  for (auto& [id, s] : streams_) {
    s->closed = true;
    s->bodyArrived.notify();
    wakeStreamHandler(*s);
  }
  streams_.clear();
  context_->tracker.remove(id_);
}

steadyClock::time_point http2Connection::nextDeadline() const {
  if (lingering_) return lingerDeadline_;
  auto next = steadyClock::time_point::max();
  if (headerDeadline_) next = std::min(next, *headerDeadline_);
  if (!goingAway_ && streams_.empty()) next = std::min(next, lastFrame_ + idleTimeout);
  if (writeActive_) next = std::min(next, lastWriteProgress_ + sendStallTimeout);
  for (const auto& [id, s] : streams_) {
    if (s->responding) next = std::min(next, s->lastProgress + sendStallTimeout);
  }
  return next;
}

void http2Connection::checkDeadlines() {
  const auto now = steadyClock::now();
  if (lingering_) {
    if (now >= lingerDeadline_) finish();
    return;
  }
  if (writeActive_ && now >= lastWriteProgress_ + sendStallTimeout) {
    finish();  // the peer does not read: nothing more can reach it
    return;
  }
  if (headerDeadline_ && now >= *headerDeadline_) terminate(NGHTTP2_NO_ERROR);
  if (!goingAway_ && streams_.empty() && now >= lastFrame_ + idleTimeout) {
    terminate(NGHTTP2_NO_ERROR);
  }
  for (const auto& [id, s] : streams_) {
    if (s->responding && now >= s->lastProgress + sendStallTimeout) {
      s->responding = false;
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }
  }
  kick();
}

}  // namespace h2

void startHttp2Connection(takenConnection::tlsStream stream, std::shared_ptr<serverContext> context,
                          std::string remote) {
  boost::asio::any_io_executor executor = stream.get_executor();
  auto connection =
      std::make_shared<h2::http2Connection>(std::move(stream), std::move(context), std::move(remote));
  if (!connection->open()) return;  // out of memory: the socket closes with the object
  connection->track();
  auto onFailure = h2::http2Connection::onFailure(connection, "HTTP/2 connection");
  boost::asio::co_spawn(executor, h2::http2Connection::run(std::move(connection)),
                        std::move(onFailure));
}

}  // namespace tamrinet::http
