// The WebSocket server end over a taken stream: the receiver (websocket_receiver.hpp) does the
// framing, this file the I/O, the answers to control frames and the ways a connection ends.
//
// States: open until the socket is closed (by the echo of the client's close, a broken
// connection, cancel(), closeNow(), a bound of closeOrderly, or its end). closeSent_ is set the
// moment a close frame is about to be written, so that no data frame can follow it;
// closeReceived_ once the client's close frame has been read. Every write goes through the gate.
#include "websocket/websocket_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <array>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "common/awaitable_tuple.hpp"
#include "common/system_error_text.hpp"
#include "http/http_takeover.hpp"
#include "websocket/connection_state.hpp"
#include "websocket/websocket_receiver.hpp"
#include "websocket/websocket_write_gate.hpp"

namespace tamrinet::websocket {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using common::error;
using common::errorKind;
using common::tuple;

// Large reads keep the number of system calls per message low when the browser sends many small
// frames back to back.
constexpr std::size_t readChunk = 64 * 1024;

error closedError() { return error("websocket: connection closed", errorKind::closed); }
error closeSentError() { return error("websocket: close frame already sent", errorKind::closed); }

// The text of an I/O error as the system prints it. An end of stream between frames is a plain
// end; inside a frame or a fragmented message it cut something short.
error streamError(const boost::system::error_code& ec, bool midMessage) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    return midMessage ? error::truncated() : error::endOfStream();
  }
  if (ec.category() == boost::system::system_category()) return error(common::systemErrorText(ec.value()));
  return error(ec.message());
}

// Marks an operation pending for the duration of a scope.
class pendingScope {
 public:
  explicit pendingScope(bool& flag) : flag_(flag) { flag_ = true; }
  ~pendingScope() { flag_ = false; }
  pendingScope(const pendingScope&) = delete;
  pendingScope& operator=(const pendingScope&) = delete;

 private:
  bool& flag_;
};

template <class Stream>
class websocketSession final : public websocketConnection {
 public:
  websocketSession(std::unique_ptr<takenConnection> taken, std::size_t readLimit,
                   const asio::any_io_executor& executor)
      : taken_(std::move(taken)),
        stream_(std::get<Stream>(taken_->stream)),
        receiver_(readLimit, readChunk),
        gate_(executor ? executor : stream_.get_executor()),
        bound_(executor ? executor : stream_.get_executor()) {}

  asio::awaitable<common::result<void>> start(std::string switchingProtocols) {
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(switchingProtocols), tuple);
    if (ec) {
      closeSocket();
      co_return common::fail(streamError(ec, false));
    }
    const auto pipelined = taken_->buffer.data();
    receiver_.append({static_cast<const std::uint8_t*>(pipelined.data()), pipelined.size()});
    taken_->buffer.clear();
    co_return common::result<void>{};
  }

  asio::awaitable<common::result<websocketMessage>> read() override {
    if (cancelled_) co_return common::fail(*cancelled_);
    if (readEnded_) co_return common::fail(*readEnded_);
    if (!open_) co_return common::fail(closedError());
    pendingScope pending(readPending_);
    for (;;) {
      const websocketEvent e = receiver_.next();
      switch (e.kind) {
        case websocketEventKind::needBytes: {
          auto space = receiver_.readSpace();
          auto [ec, n] = co_await stream_.async_read_some(asio::buffer(space.data(), space.size()), tuple);
          if (cancelled_) co_return common::fail(*cancelled_);
          if (!open_) co_return endRead(closedError());
          if (ec) {
            // A send beside this read may have taken the reset's error first.
            if (ec == asio::error::eof &&
                connectionWasReset(beast::get_lowest_layer(stream_).socket().native_handle())) {
              ec = asio::error::connection_reset;
            }
            closeSocket();
            co_return endRead(streamError(ec, receiver_.midMessage()));
          }
          receiver_.commit(n);
          break;
        }
        case websocketEventKind::message:
          co_return websocketMessage{
              e.text ? websocketMessageType::text : websocketMessageType::binary, e.payload};
        case websocketEventKind::ping: {
          if (closeSent_) break;  // nothing may follow our close frame
          auto written = co_await writeControl(buildWebsocketControlFrame(websocketOpcode::pong, e.payload));
          if (cancelled_) co_return common::fail(*cancelled_);
          if (!written) co_return endRead(written.error());
          break;
        }
        case websocketEventKind::close:
          co_return co_await answerClose(e);
        case websocketEventKind::failure: {
          if (!closeSent_) {
            closeSent_ = true;
            co_await writeControl(buildWebsocketCloseFrame(e.failStatus, e.problem));
          }
          if (cancelled_) co_return common::fail(*cancelled_);
          co_return endRead(error("websocket: " + std::string(e.problem)));
        }
      }
    }
  }

  asio::awaitable<common::result<void>> sendBinaryMany(
      std::span<const std::span<const std::uint8_t>> payloads) override {
    if (auto sendable = canSend(); !sendable) co_return sendable;
    pendingScope pending(sendPending_);
    const bool entered = co_await gate_.enter();
    if (!entered) {
      auto sendable = canSend();
      co_return common::fail(sendable ? closedError() : sendable.error());
    }
    if (auto sendable = canSend(); !sendable) {
      gate_.leave();
      co_return sendable;
    }
    // Headers and payloads gathered into one write; the vectors keep their capacity.
    sendHeaders_.resize(payloads.size());
    sendBuffers_.clear();
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      sendHeaders_[i] = buildWebsocketHeader(websocketOpcode::binary, payloads[i].size());
      sendBuffers_.emplace_back(sendHeaders_[i].bytes.data(), sendHeaders_[i].size);
      sendBuffers_.emplace_back(payloads[i].data(), payloads[i].size());
    }
    auto [ec, n] = co_await asio::async_write(stream_, sendBuffers_, tuple);
    gate_.leave();
    if (cancelled_) co_return common::fail(*cancelled_);
    if (!open_) co_return common::fail(closedError());
    if (ec) {
      closeSocket();  // part of a frame may have gone out: nothing can follow it
      co_return common::fail(streamError(ec, false));
    }
    co_return common::result<void>{};
  }

  void cancel(error cause) override {
    if (cancelled_) return;
    cancelled_ = std::move(cause);
    if (readPending_ || sendPending_) closeSocket();
  }

  asio::awaitable<void> closeOrderly(std::uint16_t status, std::string_view reason,
                                     std::chrono::steady_clock::duration sendBound,
                                     std::chrono::steady_clock::duration drainBound) override {
    if (orderlyRan_) co_return;
    orderlyRan_ = true;
    if (open_ && !closeSent_ && !closeReceived_) {
      closeSent_ = true;
      armBound(sendBound);
      co_await writeControl(buildWebsocketCloseFrame(status, reason));
      disarmBound();
    }
    // A read() still pending owns the stream's read side; it sees the answer itself.
    if (open_ && !closeReceived_ && !readPending_) {
      armBound(drainBound);
      co_await drainUntilClose();
      disarmBound();
    }
    closeSocket();
    if (!readEnded_) readEnded_ = closedError();
  }

  void closeNow() override {
    if (orderlyRan_) return;
    closeSocket();
  }

 private:
  common::result<void> canSend() const {
    if (cancelled_) return common::fail(*cancelled_);
    if (closeSent_) return common::fail(closeSentError());
    if (!open_) return common::fail(closedError());
    return {};
  }

  asio::awaitable<common::result<void>> writeControl(const websocketControlFrame& frame) {
    const bool entered = co_await gate_.enter();
    if (!entered) co_return common::fail(closedError());
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(frame.view().data(), frame.size), tuple);
    gate_.leave();
    if (ec) {
      const bool ours = !open_;
      closeSocket();
      co_return common::fail(ours ? closedError() : streamError(ec, false));
    }
    co_return common::result<void>{};
  }

  // The client's close: echoed with its own status and reason (section 5.5.1), then the server
  // closes the TCP connection first, as section 7.1.1 asks of it.
  asio::awaitable<common::result<websocketMessage>> answerClose(const websocketEvent& e) {
    closeReceived_ = true;
    if (!closeSent_) {
      closeSent_ = true;
      co_await writeControl(buildWebsocketControlFrame(websocketOpcode::close, e.payload));
    }
    closeSocket();
    if (cancelled_) co_return common::fail(*cancelled_);
    co_return endRead(error(websocketCloseText(e.close), errorKind::endOfStream));
  }

  // Reads and drops frames until the client's close frame, the end of the stream, or the bound.
  asio::awaitable<void> drainUntilClose() {
    receiver_.discardUntilClose();
    for (;;) {
      const websocketEvent e = receiver_.next();
      if (e.kind == websocketEventKind::close) {
        closeReceived_ = true;
        co_return;
      }
      if (e.kind != websocketEventKind::needBytes) co_return;
      auto space = receiver_.readSpace();
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(space.data(), space.size()), tuple);
      if (ec || !open_) co_return;
      receiver_.commit(n);
    }
  }

  common::result<websocketMessage> endRead(error why) {
    readEnded_ = why;
    return common::fail(std::move(why));
  }

  // Closes the socket when the bound passes first. A handler that fires late (its phase over,
  // or the session gone) does nothing.
  void armBound(std::chrono::steady_clock::duration bound) {
    const unsigned generation = ++boundGeneration_;
    bound_.expires_after(bound);
    bound_.async_wait([this, generation, alive = std::weak_ptr<void>(alive_)](boost::system::error_code ec) {
      if (ec || alive.expired() || generation != boundGeneration_) return;
      closeSocket();
    });
  }

  void disarmBound() {
    ++boundGeneration_;
    bound_.cancel();
  }

  void closeSocket() {
    if (!open_) return;
    open_ = false;
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
    gate_.shut();
  }

  std::unique_ptr<takenConnection> taken_;
  Stream& stream_;
  std::vector<websocketServerHeader> sendHeaders_;
  std::vector<asio::const_buffer> sendBuffers_;
  websocketReceiver receiver_;
  writeGate gate_;
  asio::steady_timer bound_;
  unsigned boundGeneration_ = 0;
  std::shared_ptr<void> alive_ = std::make_shared<int>(0);
  std::optional<error> cancelled_;
  std::optional<error> readEnded_;  // why reading stopped; later reads fail with it
  bool open_ = true;
  bool closeSent_ = false;
  bool closeReceived_ = false;
  bool orderlyRan_ = false;
  bool readPending_ = false;
  bool sendPending_ = false;
};

template <class Stream>
asio::awaitable<common::result<std::unique_ptr<websocketConnection>>> acceptOn(
    std::unique_ptr<takenConnection> taken, std::string switchingProtocols, std::size_t readLimit,
    const asio::any_io_executor& executor) {
  auto session = std::make_unique<websocketSession<Stream>>(std::move(taken), readLimit, executor);
  auto started = co_await session->start(std::move(switchingProtocols));
  if (!started) co_return common::fail(started.error());
  co_return std::unique_ptr<websocketConnection>(std::move(session));
}

}  // namespace

asio::awaitable<common::result<std::unique_ptr<websocketConnection>>> acceptWebSocket(
    std::unique_ptr<takenConnection> taken, std::string switchingProtocols, std::size_t readLimit,
    asio::any_io_executor executor) {
  if (!taken) co_return common::fail("websocket: no connection to take over");
  if (std::holds_alternative<takenConnection::tlsStream>(taken->stream)) {
    co_return co_await acceptOn<takenConnection::tlsStream>(
        std::move(taken), std::move(switchingProtocols), readLimit, executor);
  }
  co_return co_await acceptOn<takenConnection::plainStream>(
      std::move(taken), std::move(switchingProtocols), readLimit, executor);
}

}  // namespace tamrinet::websocket
