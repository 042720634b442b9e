#include "raw_websocket_link.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <random>
#include <type_traits>
#include <vector>

#include "beast_connection.hpp"
#include "client_handshake.hpp"
#include "common/task_failure.hpp"
#include "common/wake_signal.hpp"
#include "session_request.hpp"
#include "support/websocket_client_frames.hpp"
#include "tunnel_batch.hpp"

namespace tamrinet::tools {

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
namespace wsOpcode = testsupport::wsOpcode;
namespace wsCloseCode = testsupport::wsCloseCode;
using testsupport::clientHeaderLimit;
using testsupport::controlPayloadLimit;
using testsupport::readServerFrame;
using testsupport::serverFrameRead;
using testsupport::writeClientFrame;

constexpr auto handshakeTimeout = std::chrono::seconds(10);  // the upgrade, and the closing handshake
constexpr std::size_t minimumRead = 128 * 1024;  // room a read always gets: a chunk holds many frames
constexpr std::size_t inboxStart = 4 * minimumRead;
constexpr std::string_view stopReason = "bridge stopped";

using plainSocket = tcp::socket;
using tlsSocket = ssl::stream<tcp::socket>;

template <class Stream>
tcp::socket& tcpOf(Stream& stream) {
  if constexpr (std::is_same_v<Stream, tlsSocket>) {
    return stream.next_layer();
  } else {
    return stream;
  }
}

// Mask keys from OpenSSL's generator (RFC 6455 section 10.3 asks for unpredictable ones), drawn a
// block at a time so that a frame costs no call into it.
class maskKeys {
 public:
  std::array<std::uint8_t, 4> next() {
    if (used_ == pool_.size()) refill();
    std::array<std::uint8_t, 4> key;
    std::memcpy(key.data(), pool_.data() + used_, key.size());
    used_ += key.size();
    return key;
  }

 private:
  void refill() {
    if (RAND_bytes(pool_.data(), static_cast<int>(pool_.size())) != 1) {
      std::random_device fallback;  // only if OpenSSL's generator fails
      for (auto& b : pool_) b = static_cast<std::uint8_t>(fallback());
    }
    used_ = 0;
  }

  std::array<std::uint8_t, 1024> pool_{};
  std::size_t used_ = pool_.size();
};

// The reason cut to what a control frame holds.
std::vector<std::uint8_t> closePayload(std::uint16_t code, std::string_view reason) {
  return testsupport::closePayload(code, reason.substr(0, controlPayloadLimit - 2));
}

template <class Stream>
class rawWebSocketLink final : public websocketLink {
 public:
  template <class... StreamArgs>
  rawWebSocketLink(asio::any_io_executor executor, websocketLinkOptions options, websocketEndpoint where,
                   std::unique_ptr<ssl::context> tls, StreamArgs&&... streamArgs)
      : websocketLink(options.batch),
        executor_(std::move(executor)),
        options_(std::move(options)),
        where_(std::move(where)),
        tls_(std::move(tls)),
        stream_(std::forward<StreamArgs>(streamArgs)...),
        writerDone_(executor_),
        deadline_(executor_),
        inbox_(inboxStart) {}

  asio::awaitable<common::result<void>> open() override {
    auto protocol = co_await requestSession(executor_, tls_.get(), where_, options_);
    if (!protocol) co_return common::fail(protocol.error());
    if (closing_) co_return common::fail("stopped before the tunnel opened");
    if (auto connected = co_await connect(); !connected) co_return common::fail(connected.error().wrap("websocket"));
    if (auto upgraded = co_await upgrade(*protocol); !upgraded) {
      co_return common::fail(upgraded.error().wrap("websocket upgrade"));
    }
    if (closing_) co_return common::fail("stopped before the tunnel opened");
    open_ = true;
    co_return common::result<void>{};
  }

  asio::awaitable<std::optional<std::vector<std::uint8_t>>> receive() override {
    if (nextView_ == views_.size()) {
      auto frames = co_await receiveMany();
      if (frames.empty()) co_return std::nullopt;
      nextView_ = 0;
    }
    auto frame = views_[nextView_++];
    co_return std::vector<std::uint8_t>(frame.begin(), frame.end());
  }

  asio::awaitable<std::span<const std::span<const std::uint8_t>>> receiveMany() override {
    if (nextView_ < views_.size()) {  // left by receive()
      auto rest = std::span<const std::span<const std::uint8_t>>(views_).subspan(nextView_);
      nextView_ = views_.size();
      co_return rest;
    }
    views_.clear();
    nextView_ = 0;
    while (open_ && !ended_) {
      std::size_t needed = 0;
      co_await takeFrames(needed);
      if (!views_.empty()) {
        nextView_ = views_.size();
        co_return std::span<const std::span<const std::uint8_t>>(views_);
      }
      if (ended_) break;
      makeRoom(needed);
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(inbox_.data() + end_, inbox_.size() - end_),
                                                      asio::as_tuple(use_awaitable));
      if (ec) {
        noteEnding("read", ec);
        ended_ = true;
        break;
      }
      end_ += n;
    }
    co_return std::span<const std::span<const std::uint8_t>>{};
  }

  void close() override {
    asio::post(executor_, [this] { beginClose(); });
  }

  std::string ending() const override { return ending_; }

 private:
  // --- opening -------------------------------------------------------------------------------
  asio::awaitable<common::result<void>> connect() {
    tcp::resolver resolver(executor_);
    auto [resolveError, addresses] =
        co_await resolver.async_resolve(where_.host, where_.port, asio::as_tuple(use_awaitable));
    if (resolveError) co_return common::fail("resolve " + where_.host + ": " + resolveError.message());
    armDeadline(setupTimeout);
    auto [connectError, peer] = co_await asio::async_connect(tcpOf(stream_), addresses, asio::as_tuple(use_awaitable));
    if (connectError) co_return common::fail("connect to " + where_.hostHeader + ": " + failureText(connectError));
    tcpOf(stream_).set_option(tcp::no_delay(true));  // frames are small and the guest's RTT counts
    if constexpr (std::is_same_v<Stream, tlsSocket>) {
      if (!isAddress(where_.host)) SSL_set_tlsext_host_name(stream_.native_handle(), where_.host.c_str());
      if (!options_.insecure) stream_.set_verify_callback(ssl::host_name_verification(where_.host));
      auto [tlsError] = co_await stream_.async_handshake(ssl::stream_base::client, asio::as_tuple(use_awaitable));
      if (tlsError) co_return common::fail("TLS with " + where_.hostHeader + ": " + failureText(tlsError));
    }
    deadline_.cancel();
    co_return common::result<void>{};
  }

  // Bytes after the answer's head stay in the inbox as the first frame bytes.
  asio::awaitable<common::result<void>> upgrade(const std::string& protocol) {
    auto key = makeWebSocketKey();
    if (!key) co_return common::fail(key.error());
    const auto request =
        upgradeRequestText({where_.hostHeader, where_.target, *key, protocol, options_.origin});
    armDeadline(handshakeTimeout);
    auto [writeError, written] = co_await asio::async_write(stream_, asio::buffer(request), asio::as_tuple(use_awaitable));
    if (writeError) co_return common::fail(failureText(writeError));
    while (true) {
      const std::string_view received(reinterpret_cast<const char*>(inbox_.data()), end_);
      if (auto headSize = answerHeadSize(received)) {
        deadline_.cancel();
        if (auto checked = checkUpgradeAnswer(received.substr(0, *headSize), *key, protocol); !checked) {
          co_return checked;
        }
        begin_ = *headSize;
        co_return common::result<void>{};
      }
      if (end_ >= upgradeAnswerLimit) co_return common::fail("the answer's head is too long");
      auto [readError, n] = co_await stream_.async_read_some(
          asio::buffer(inbox_.data() + end_, upgradeAnswerLimit - end_), asio::as_tuple(use_awaitable));
      if (readError) co_return common::fail(failureText(readError));
      end_ += n;
    }
  }

  // The socket closes when a step of the opening takes too long.
  void armDeadline(std::chrono::steady_clock::duration limit) {
    deadline_.expires_after(limit);
    deadline_.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      timedOut_ = true;
      shutSocket();
    });
  }

  std::string failureText(const boost::system::error_code& ec) const {
    if (timedOut_) return "timed out";
    if (ec == asio::error::eof) return "the gateway closed the connection";
    return ec.message();
  }

  // --- reading -------------------------------------------------------------------------------
  // Lends every complete data frame in the inbox and answers control frames; `needed` is what the
  // frame still incomplete at the front needs in all.
  asio::awaitable<void> takeFrames(std::size_t& needed) {
    while (!ended_) {
      auto got = readServerFrame(std::span(inbox_.data() + begin_, end_ - begin_), tunnelMessageLimit);
      if (got.what == serverFrameRead::outcome::needMore) {
        needed = got.needed;
        co_return;
      }
      if (got.what == serverFrameRead::outcome::fault) {
        if (ending_.empty() && !closing_) ending_ = "websocket read: the gateway sent a bad frame: " + std::string(got.reason);
        ended_ = true;
        const auto payload = closePayload(got.closeCode, got.reason);
        co_await writeFrame(wsOpcode::close, payload);
        shutSocket();
        co_return;
      }
      const auto& frame = got.frame;
      begin_ += frame.wireSize;
      switch (frame.opcode) {
        case wsOpcode::binary:
          ++counters_.messagesReceived;
          views_.push_back(frame.payload);
          break;
        case wsOpcode::text:  // frames come as binary messages only
          ++counters_.messagesReceived;
          break;
        case wsOpcode::ping:
          co_await writeFrame(wsOpcode::pong, frame.payload);
          break;
        case wsOpcode::close:
          co_await onClose(frame.payload);
          break;
        default:  // an unasked pong
          break;
      }
    }
  }

  // The gateway's close: the reply to ours, or its own, which is echoed (RFC 6455 section 5.5.1).
  asio::awaitable<void> onClose(std::span<const std::uint8_t> payload) {
    ended_ = true;
    if (!closeSent_) {
      std::uint16_t code = 0;
      if (payload.size() >= 2) code = static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
      if (ending_.empty() && !closing_) {
        ending_ = "the gateway closed the tunnel: " + std::to_string(code) + " " +
                  std::string(payload.size() > 2 ? reinterpret_cast<const char*>(payload.data()) + 2 : "",
                              payload.size() > 2 ? payload.size() - 2 : 0);
      }
      closing_ = true;
      std::vector<std::uint8_t> echo(payload.begin(), payload.begin() + std::min<std::size_t>(payload.size(), 2));
      co_await writeFrame(wsOpcode::close, echo);
    }
    shutSocket();
  }

  // Moves what is left of the inbox to its front and makes room for a read and for the frame that
  // is still arriving.
  void makeRoom(std::size_t needed) {
    if (begin_ > 0) {
      std::memmove(inbox_.data(), inbox_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    const std::size_t want = std::max(needed, end_ + minimumRead);
    if (inbox_.size() < want) inbox_.resize(want);
  }

  // --- writing -------------------------------------------------------------------------------
  // One writer at a time: the others wait for writerDone_, notified when a write ends.
  asio::awaitable<bool> writeMessage(std::span<const std::uint8_t> message) override {
    return writeFrame(wsOpcode::binary, message);
  }

  asio::awaitable<bool> writeFrame(std::uint8_t opcode, std::span<const std::uint8_t> payload) {
    while (writing_) co_await writerDone_.wait();
    if (closeSent_ || socketClosed_ || (closing_ && opcode != wsOpcode::close)) co_return false;
    writing_ = true;
    if (outbox_.size() < clientHeaderLimit + payload.size()) outbox_.resize(clientHeaderLimit + payload.size());
    const std::size_t size = writeClientFrame(outbox_, opcode, payload, keys_.next());
    closeSent_ = opcode == wsOpcode::close;
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(outbox_.data(), size), asio::as_tuple(use_awaitable));
    writing_ = false;
    writerDone_.notify();
    if (ec) {
      noteEnding("write", ec);
      co_return false;
    }
    co_return true;
  }

  // --- closing -------------------------------------------------------------------------------
  void beginClose() {
    if (closing_) {
      if (ended_) shutSocket();
      return;
    }
    closing_ = true;
    if (!open_ || ended_) {  // nobody would read the gateway's reply
      shutSocket();
      return;
    }
    asio::co_spawn(executor_, closeOrderly(),
                   common::onTaskFailure("websocket close", [this] { shutSocket(); }));
  }

  asio::awaitable<void> closeOrderly() {
    armDeadline(handshakeTimeout);  // the reader shuts the socket when the reply comes
    const auto payload = closePayload(wsCloseCode::normal, stopReason);
    const bool written = co_await writeFrame(wsOpcode::close, payload);
    if (!written) shutSocket();
  }

  void shutSocket() {
    if (socketClosed_) return;
    socketClosed_ = true;
    deadline_.cancel();
    boost::system::error_code ignored;
    tcpOf(stream_).shutdown(tcp::socket::shutdown_both, ignored);
    tcpOf(stream_).close(ignored);
  }

  void noteEnding(std::string_view what, const boost::system::error_code& ec) {
    if (closing_ || !ending_.empty()) return;
    ending_ = "websocket " + std::string(what) + ": " + ec.message();
  }

  asio::any_io_executor executor_;
  websocketLinkOptions options_;
  websocketEndpoint where_;
  std::unique_ptr<ssl::context> tls_;  // before stream_, which refers to it
  Stream stream_;
  common::wakeSignal writerDone_;
  asio::steady_timer deadline_;  // the opening's steps, and the wait for the gateway's close reply
  maskKeys keys_;
  std::vector<std::uint8_t> inbox_;
  std::size_t begin_ = 0;  // the first byte not yet taken as a frame
  std::size_t end_ = 0;    // the end of the bytes read
  std::vector<std::span<const std::uint8_t>> views_;  // the frames of the last chunk, in the inbox
  std::size_t nextView_ = 0;                          // the first of them not yet handed on
  std::vector<std::uint8_t> outbox_;
  std::string ending_;
  bool open_ = false;
  bool ended_ = false;  // no more frames will be read
  bool writing_ = false;
  bool closing_ = false;
  bool closeSent_ = false;
  bool socketClosed_ = false;
  bool timedOut_ = false;
};

}  // namespace

common::result<std::unique_ptr<websocketLink>> makeRawWebSocketLink(asio::any_io_executor executor,
                                                                    websocketLinkOptions options,
                                                                    websocketEndpoint where,
                                                                    std::unique_ptr<ssl::context> tls) {
  if (!tls) {
    return std::make_unique<rawWebSocketLink<plainSocket>>(executor, std::move(options), std::move(where), nullptr,
                                                           executor);
  }
  auto& context = *tls;
  return std::make_unique<rawWebSocketLink<tlsSocket>>(executor, std::move(options), std::move(where),
                                                       std::move(tls), executor, context);
}

}  // namespace tamrinet::tools
