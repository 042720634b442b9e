#include "websocket_link.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>

#include "beast_connection.hpp"
#include "common/task_failure.hpp"
#include "raw_websocket_link.hpp"
#include "session_request.hpp"
#include "tunnel_batch.hpp"
#include "websocket_endpoint.hpp"

namespace tamrinet::tools {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::use_awaitable;

constexpr auto handshakeTimeout = std::chrono::seconds(10);  // the upgrade, and the closing handshake
constexpr std::size_t writeBufferBytes = 64 * 1024;  // client frames are masked through this buffer:
                                                     // a whole batch in one piece

using plainStream = beastPlainStream;
using tlsStream = beastTlsStream;

template <class Stream>
class websocketLinkOver final : public websocketLink {
 public:
  template <class... NextLayerArgs>
  websocketLinkOver(asio::any_io_executor strand, websocketLinkOptions options, websocketEndpoint where,
                    std::unique_ptr<ssl::context> tls, NextLayerArgs&&... nextLayer)
      : websocketLink(options.batch),
        strand_(std::move(strand)),
        options_(std::move(options)),
        where_(std::move(where)),
        tls_(std::move(tls)),
        ws_(std::forward<NextLayerArgs>(nextLayer)...) {}

  asio::awaitable<common::result<void>> open() override {
    auto protocol = co_await requestSession(strand_, tls_.get(), where_, options_);
    if (!protocol) co_return common::fail(protocol.error());
    if (closing_) co_return common::fail("stopped before the tunnel opened");
    if (auto connected = co_await connectStream(ws_.next_layer(), where_, options_.insecure); !connected) {
      co_return common::fail(connected.error().wrap("websocket"));
    }
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = handshakeTimeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator(
        [protocol = *protocol, origin = options_.origin](websocket::request_type& request) {
          request.set(http::field::sec_websocket_protocol, protocol);
          if (!origin.empty()) request.set(http::field::origin, origin);
          request.set(http::field::user_agent, "tap_bridge");
        }));
    ws_.auto_fragment(false);
    ws_.binary(true);
    ws_.read_message_max(tunnelMessageLimit);
    ws_.write_buffer_bytes(writeBufferBytes);
    websocket::response_type answer;
    auto [ec] = co_await ws_.async_handshake(answer, where_.hostHeader, where_.target,
                                             asio::as_tuple(use_awaitable));
    if (ec) {
      if (answer.result_int() != 0 && answer.result() != http::status::switching_protocols) {
        co_return common::fail("websocket upgrade: the gateway answered " +
                               std::to_string(answer.result_int()) + " " + answer.body());
      }
      co_return common::fail("websocket upgrade: " + ec.message());
    }
    if (answer[http::field::sec_websocket_protocol] != *protocol) {
      co_return common::fail("websocket upgrade: the gateway did not take the subprotocol (it chose \"" +
                             std::string(answer[http::field::sec_websocket_protocol]) + "\")");
    }
    if (closing_) co_return common::fail("stopped before the tunnel opened");
    open_ = true;
    co_return common::result<void>{};
  }

  asio::awaitable<std::optional<std::vector<std::uint8_t>>> receive() override {
    while (open_) {
      auto [ec, n] = co_await ws_.async_read(inbox_, asio::as_tuple(use_awaitable));
      if (ec) {
        noteEnding("read", ec);
        co_return std::nullopt;
      }
      ++counters_.messagesReceived;
      auto bytes = inbox_.cdata();
      const auto* data = static_cast<const std::uint8_t*>(bytes.data());
      std::vector<std::uint8_t> frame(data, data + bytes.size());
      inbox_.consume(inbox_.size());
      if (ws_.got_binary()) co_return frame;  // frames come as binary messages only
    }
    co_return std::nullopt;
  }

  void close() override {
    asio::post(strand_, [this] { beginClose(); });
  }

  std::string ending() const override { return ending_; }

 private:
  asio::awaitable<bool> writeMessage(std::span<const std::uint8_t> message) override {
    return write(message);
  }

  asio::awaitable<bool> write(std::span<const std::uint8_t> message) {
    if (closing_ || !open_) co_return false;
    writing_ = true;
    auto [ec, n] = co_await ws_.async_write(asio::buffer(message.data(), message.size()),
                                            asio::as_tuple(use_awaitable));
    writing_ = false;
    if (closing_) {  // close() waited for this write to end
      co_await closeOrderly();
      co_return false;
    }
    if (ec) {
      noteEnding("write", ec);
      co_return false;
    }
    co_return true;
  }

  // Beast allows the closing handshake beside a pending read, not beside a pending write.
  void beginClose() {
    if (closing_) return;
    closing_ = true;
    if (!open_) {
      beast::get_lowest_layer(ws_).close();  // ends a connect or upgrade under way
      return;
    }
    if (!writing_) {
      asio::co_spawn(strand_, closeOrderly(), common::onTaskFailure("websocket close", [this] {
                       beast::get_lowest_layer(ws_).close();
                     }));
    }
  }

  asio::awaitable<void> closeOrderly() {
    if (closeStarted_) co_return;
    closeStarted_ = true;
    auto [ec] = co_await ws_.async_close(websocket::close_reason(websocket::close_code::normal, "bridge stopped"),
                                         asio::as_tuple(use_awaitable));
    if (ec) beast::get_lowest_layer(ws_).close();
  }

  void noteEnding(std::string_view what, const boost::system::error_code& ec) {
    if (closing_ || !ending_.empty()) return;
    if (ec == websocket::error::closed) {
      ending_ = "the gateway closed the tunnel: " + std::to_string(ws_.reason().code) + " " +
                std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
    } else {
      ending_ = "websocket " + std::string(what) + ": " + ec.message();
    }
  }

  asio::any_io_executor strand_;
  websocketLinkOptions options_;
  websocketEndpoint where_;
  std::unique_ptr<ssl::context> tls_;  // before ws_, which refers to it
  websocket::stream<Stream> ws_;
  beast::flat_buffer inbox_;
  std::string ending_;
  bool open_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool closeStarted_ = false;
};

}  // namespace

asio::awaitable<bool> websocketLink::send(std::span<const std::uint8_t> frame) {
  if (!singleFrameMessage(frame)) {
    std::vector<std::uint8_t> copy(frame.begin(), frame.end());
    co_return co_await sendMany(std::span(&copy, 1));
  }
  const bool written = co_await writeMessage(frame);
  if (written) {
    ++counters_.messagesSent;
    ++counters_.framesSent;
  }
  co_return written;
}

asio::awaitable<bool> websocketLink::sendMany(std::span<const std::vector<std::uint8_t>> frames) {
  std::size_t next = 0;
  bool written = true;
  while (written && next < frames.size()) {
    next += builder_.build(frames.subspan(next));
    if (builder_.message().empty()) continue;
    written = co_await writeMessage(builder_.message());
    if (written) {
      ++counters_.messagesSent;
      counters_.batchesSent += builder_.batched() ? 1 : 0;
      counters_.framesSent += builder_.framesInMessage();
    }
  }
  co_return written;
}

websocketLinkCounters websocketLink::counters() const {
  auto c = counters_;
  c.framesSkipped = builder_.skipped();
  return c;
}

common::result<std::unique_ptr<websocketLink>> websocketLink::create(asio::any_io_executor strand,
                                                                     websocketLinkOptions options) {
  auto where = parseWebSocketUrl(options.url);
  if (!where) return common::fail(where.error());
  std::unique_ptr<ssl::context> tls;
  if (where->secure) {
    auto made = makeTlsClientContext(options.insecure);
    if (!made) return common::fail(made.error());
    tls = std::move(*made);
  }
  if (options.client == websocketClient::raw) {
    return makeRawWebSocketLink(std::move(strand), std::move(options), std::move(*where), std::move(tls));
  }
  if (!tls) {
    return std::make_unique<websocketLinkOver<plainStream>>(strand, std::move(options), std::move(*where),
                                                            nullptr, strand);
  }
  auto& context = *tls;
  return std::make_unique<websocketLinkOver<tlsStream>>(strand, std::move(options), std::move(*where),
                                                        std::move(tls), strand, context);
}

}  // namespace tamrinet::tools
