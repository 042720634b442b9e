// The HTTP/2 connection's class, shared by its two halves: http2_connection.cpp (socket I/O, the
// session's life and its deadlines) and http2_streams.cpp (nghttp2's callbacks and the streams'
// requests and responses). Not for use outside them; the limits are explained in
// http2_connection.hpp.
#pragma once

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "common/awaitable_tuple.hpp"
#include "common/wake_signal.hpp"
#include "http/http2_stream.hpp"
#include "http/http_handler.hpp"
#include "http/http_server.hpp"
#include "http/http_takeover.hpp"

namespace tamrinet::http::h2 {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tlsStream = takenConnection::tlsStream;
using steadyClock = std::chrono::steady_clock;
using common::tuple;

// What browsers open at once and more; beyond it nghttp2 refuses streams.
inline constexpr std::uint32_t maxConcurrentStreams = 100;
// The default initial window, said explicitly: the most an unread request body can hold.
inline constexpr std::uint32_t streamWindow = 65535;
// A 64 KiB header list fits in one HEADERS and 4 CONTINUATION frames of 16 KiB.
inline constexpr std::size_t maxContinuations = 8;
inline constexpr std::size_t maxSettingsEntries = 32;
// Incoming RST_STREAM, token bucket: a browser cancelling a page's requests stays far below.
inline constexpr std::uint64_t resetBurst = 200;
inline constexpr std::uint64_t resetsPerSecond = 33;
// Output produced ahead of the socket; reading stops while this much waits.
inline constexpr std::size_t outputHighWater = 256 * 1024;
inline constexpr std::size_t readChunk = 16 * 1024;
// A streamed response body's bytes nghttp2 has not taken yet, at most, before the handler's
// write waits: a few DATA frames' worth.
inline constexpr std::size_t streamedBodyHighWater = 64 * 1024;
// A response whose window stays shut, or a socket taking no bytes, this long is given up.
inline constexpr std::chrono::seconds sendStallTimeout{30};
// After the last frame is written, what the peer still sends is read and dropped this long, so
// that it reads our GOAWAY instead of a reset.
inline constexpr std::chrono::seconds lingerTimeout{1};

class http2Connection final : public trackedConnection,
                              public std::enable_shared_from_this<http2Connection> {
 public:
  http2Connection(tlsStream stream, std::shared_ptr<serverContext> context, std::string remote)
      : executor_(stream.get_executor()),
        stream_(std::move(stream)),
        context_(std::move(context)),
        remote_(std::move(remote)),
        writeWake_(executor_),
        readWake_(executor_),
        watchdog_(executor_) {}

  ~http2Connection() override {
    context_->tracker.remove(id_);
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  bool open();
  void track() { id_ = context_->tracker.add(weak_from_this()); }

  // For HTTP/2 the graceful shutdown is a GOAWAY whatever the streams are doing.
  void closeIfIdle() override {
    asio::post(executor_, [self = shared_from_this()] { self->goAwayGracefully(); });
  }

  static asio::awaitable<void> run(std::shared_ptr<http2Connection> self);
  // Completion of a task of the connection: one that threw (only allocation can) is logged and
  // ends the connection; the server goes on.
  static std::function<void(std::exception_ptr)> onFailure(std::shared_ptr<http2Connection> self,
                                                           std::string task);

 private:
  class streamRequest final : public httpRequest {
   public:
    streamRequest(http2Connection& c, http2Stream& s, requestHead head)
        : httpRequest(std::move(head)), c_(c), s_(s) {}
    asio::awaitable<common::result<std::size_t>> readBody(std::span<char> into) override {
      return c_.readBody(s_, into);
    }

   private:
    http2Connection& c_;
    http2Stream& s_;
  };

  class streamResponse;

  class streamedBody final : public responseStream {
   public:
    streamedBody(http2Connection& c, http2Stream& s, const httpResponse& response)
        : c_(c), s_(s), response_(response) {}
    using responseStream::write;
    asio::awaitable<common::result<void>> write(std::span<const bytes> pieces) override {
      return c_.streamWrite(s_, response_, pieces);
    }
    bool gone() const override { return s_.closed || c_.finished_; }
    void onGone(std::function<void()> wake) override { s_.goneWake = std::move(wake); }
    void abort() override { c_.resetStream(s_); }

   private:
    http2Connection& c_;
    http2Stream& s_;
    const httpResponse& response_;
  };

  class streamResponse final : public httpResponse {
   public:
    streamResponse(http2Connection& c, http2Stream& s) : c_(c), s_(s) {}
    std::unique_ptr<takenConnection> takeOver() override { return nullptr; }
    responseStream* streamBody() override {
      if (!body_) body_.emplace(c_, s_, *this);
      return &*body_;
    }

   private:
    http2Connection& c_;
    http2Stream& s_;
    std::optional<streamedBody> body_;
  };

  static http2Connection& self(void* userData) { return *static_cast<http2Connection*>(userData); }
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* userData);
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t nameLength, const std::uint8_t* value, std::size_t valueLength,
                      std::uint8_t flags, void* userData);
  static int onFrameReceived(nghttp2_session*, const nghttp2_frame* frame, void* userData);
  static int onDataChunk(nghttp2_session* session, std::uint8_t flags, std::int32_t streamId,
                         const std::uint8_t* data, std::size_t length, void* userData);
  static int onStreamClose(nghttp2_session* session, std::int32_t streamId,
                           std::uint32_t errorCode, void* userData);
  static ssize_t readResponseBody(nghttp2_session*, std::int32_t streamId, std::uint8_t* buf,
                                  std::size_t length, std::uint32_t* dataFlags,
                                  nghttp2_data_source* source, void* userData);

  static asio::awaitable<void> writeLoop(std::shared_ptr<http2Connection> self);
  static asio::awaitable<void> watchdogLoop(std::shared_ptr<http2Connection> self);
  static asio::awaitable<void> serveStream(std::shared_ptr<http2Connection> self,
                                           std::shared_ptr<http2Stream> stream);

  asio::awaitable<void> reader();
  asio::awaitable<void> writer();
  asio::awaitable<void> serveRequest(http2Stream& s);
  asio::awaitable<common::result<std::size_t>> readBody(http2Stream& s, std::span<char> into);
  void submitResponse(http2Stream& s, int status, const httpHeaders& headers,
                      std::string_view body, bool headRequest);
  asio::awaitable<common::result<void>> streamWrite(
      http2Stream& s, const httpResponse& response,
      std::span<const std::span<const std::uint8_t>> pieces);
  void resetStream(http2Stream& s);
  void wakeStreamHandler(http2Stream& s);  // the stream closed
  void startStream(const std::shared_ptr<http2Stream>& s);
  void endHandler(http2Stream& s);  // the stream's handler has returned

  std::shared_ptr<http2Stream> find(std::int32_t id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  std::size_t outputSize() const { return pending_.size() + (writing_.size() - written_); }
  void kick() { writeWake_.notify(); }
  void rearm(steadyClock::time_point when) {
    if (when < watchdog_.expiry()) watchdog_.expires_at(when);
  }
  void onReceiveFailure(ssize_t code);
  void goAwayGracefully();
  void terminate(std::uint32_t reason);
  void beginLinger();
  void finish();
  steadyClock::time_point nextDeadline() const;
  void checkDeadlines();

  asio::any_io_executor executor_;
  tlsStream stream_;
  std::shared_ptr<serverContext> context_;
  std::string remote_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<http2Stream>> streams_;

  std::string pending_;  // produced by nghttp2, not yet handed to the socket
  std::string writing_;  // being written; written_ bytes of it are out
  std::size_t written_ = 0;
  common::wakeSignal writeWake_;  // there may be something to send
  common::wakeSignal readWake_;   // the output has drained below the high water
  asio::steady_timer watchdog_;   // the next deadline; moved earlier by rearm()

  steadyClock::time_point lastFrame_;
  std::optional<steadyClock::time_point> headerDeadline_;  // a header block is awaited
  bool writeActive_ = false;
  steadyClock::time_point lastWriteProgress_;
  steadyClock::time_point lingerDeadline_;
  bool goingAway_ = false;     // GOAWAY submitted: no idle or header deadline any more
  bool receiveFailed_ = false;  // nghttp2 refused the input: no more is given to it
  bool lingering_ = false;
  bool finished_ = false;
  std::uint64_t id_ = 0;
};

}  // namespace tamrinet::http::h2
