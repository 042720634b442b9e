#include "websocket_link.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <type_traits>

#include "gateway_session.hpp"
#include "tunnel_batch.hpp"
#include "websocket_endpoint.hpp"

namespace tamrinet::tools {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

constexpr auto setupTimeout = std::chrono::seconds(10);      // resolve, connect, TLS, session request
constexpr auto handshakeTimeout = std::chrono::seconds(10);  // the upgrade, and the closing handshake
constexpr std::size_t writeBufferBytes = 64 * 1024;  // client frames are masked through this buffer:
                                                     // a whole batch in one piece
constexpr std::string_view sessionsPath = "/v1/sessions";

using plainStream = beast::tcp_stream;
using tlsStream = beast::ssl_stream<beast::tcp_stream>;

template <class Stream>
constexpr bool usesTls = std::is_same_v<Stream, tlsStream>;

bool isAddress(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

template <class Stream>
Stream makeStream(const asio::any_io_executor& strand, ssl::context* tls) {
  if constexpr (usesTls<Stream>) {
    return Stream(strand, *tls);
  } else {
    return Stream(strand);
  }
}

// TCP (and TLS) to the gateway, bounded by setupTimeout; no deadline is left behind.
template <class Stream>
asio::awaitable<common::result<void>> connectStream(Stream& stream, const websocketEndpoint& where,
                                                    bool insecure) {
  auto& tcpStream = beast::get_lowest_layer(stream);
  tcp::resolver resolver(tcpStream.get_executor());
  auto [resolveError, addresses] =
      co_await resolver.async_resolve(where.host, where.port, asio::as_tuple(use_awaitable));
  if (resolveError) co_return common::fail("resolve " + where.host + ": " + resolveError.message());
  tcpStream.expires_after(setupTimeout);
  auto [connectError, peer] = co_await tcpStream.async_connect(addresses, asio::as_tuple(use_awaitable));
  if (connectError) {
    co_return common::fail("connect to " + where.hostHeader + ": " + connectError.message());
  }
  tcpStream.socket().set_option(tcp::no_delay(true));  // frames are small and the guest's RTT counts
  if constexpr (usesTls<Stream>) {
    if (!isAddress(where.host)) SSL_set_tlsext_host_name(stream.native_handle(), where.host.c_str());
    if (!insecure) stream.set_verify_callback(ssl::host_name_verification(where.host));
    auto [tlsError] = co_await stream.async_handshake(ssl::stream_base::client, asio::as_tuple(use_awaitable));
    if (tlsError) co_return common::fail("TLS with " + where.hostHeader + ": " + tlsError.message());
  }
  tcpStream.expires_never();
  co_return common::result<void>{};
}

// POST /v1/sessions on a connection of its own; gives the subprotocol to offer.
template <class Stream>
asio::awaitable<common::result<std::string>> requestSession(const asio::any_io_executor& strand,
                                                            ssl::context* tls,
                                                            const websocketEndpoint& where,
                                                            const websocketLinkOptions& options) {
  auto stream = makeStream<Stream>(strand, tls);
  if (auto connected = co_await connectStream(stream, where, options.insecure); !connected) {
    co_return common::fail(connected.error().wrap("session request"));
  }
  beast::get_lowest_layer(stream).expires_after(setupTimeout);
  http::request<http::string_body> request{http::verb::post, sessionsPath, 11};
  request.set(http::field::host, where.hostHeader);
  request.set(http::field::authorization, "Bearer " + options.adminToken);
  request.set(http::field::content_type, "application/json");
  request.keep_alive(false);
  request.body() = sessionRequestBody(options.origin);
  request.prepare_payload();
  auto [writeError, written] = co_await http::async_write(stream, request, asio::as_tuple(use_awaitable));
  if (writeError) co_return common::fail("session request: " + writeError.message());
  beast::flat_buffer buffer;
  http::response<http::string_body> answer;
  auto [readError, read] = co_await http::async_read(stream, buffer, answer, asio::as_tuple(use_awaitable));
  beast::get_lowest_layer(stream).close();
  if (readError) co_return common::fail("session request: " + readError.message());
  co_return subprotocolFromAnswer(answer.result_int(), answer.body());
}

template <class Stream>
class websocketLinkOver final : public websocketLink {
 public:
  template <class... NextLayerArgs>
  websocketLinkOver(asio::any_io_executor strand, websocketLinkOptions options, websocketEndpoint where,
                    std::unique_ptr<ssl::context> tls, NextLayerArgs&&... nextLayer)
      : strand_(std::move(strand)),
        options_(std::move(options)),
        where_(std::move(where)),
        tls_(std::move(tls)),
        ws_(std::forward<NextLayerArgs>(nextLayer)...),
        builder_(options_.batch) {}

  asio::awaitable<common::result<void>> open() override {
    auto protocol = co_await requestSession<Stream>(strand_, tls_.get(), where_, options_);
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

  asio::awaitable<bool> send(std::span<const std::uint8_t> frame) override {
    if (!singleFrameMessage(frame)) {
      std::vector<std::uint8_t> copy(frame.begin(), frame.end());
      co_return co_await sendMany(std::span(&copy, 1));
    }
    bool written = co_await write(frame);
    if (written) {
      ++counters_.messagesSent;
      ++counters_.framesSent;
    }
    co_return written;
  }

  asio::awaitable<bool> sendMany(std::span<const std::vector<std::uint8_t>> frames) override {
    std::size_t next = 0;
    bool written = true;
    while (written && next < frames.size()) {
      next += builder_.build(frames.subspan(next));
      if (builder_.message().empty()) continue;
      written = co_await write(builder_.message());
      if (written) {
        ++counters_.messagesSent;
        counters_.batchesSent += builder_.batched() ? 1 : 0;
        counters_.framesSent += builder_.framesInMessage();
      }
    }
    co_return written;
  }

  void close() override {
    asio::post(strand_, [this] { beginClose(); });
  }

  websocketLinkCounters counters() const override {
    auto c = counters_;
    c.framesSkipped = builder_.skipped();
    return c;
  }

  std::string ending() const override { return ending_; }

 private:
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
    if (!writing_) asio::co_spawn(strand_, closeOrderly(), asio::detached);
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
  tunnelMessageBuilder builder_;
  websocketLinkCounters counters_;
  std::string ending_;
  bool open_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool closeStarted_ = false;
};

}  // namespace

common::result<std::unique_ptr<websocketLink>> websocketLink::create(asio::any_io_executor strand,
                                                                     websocketLinkOptions options) {
  auto where = parseWebSocketUrl(options.url);
  if (!where) return common::fail(where.error());
  if (!where->secure) {
    return std::make_unique<websocketLinkOver<plainStream>>(strand, std::move(options), std::move(*where),
                                                            nullptr, strand);
  }
  auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
  if (options.insecure) {
    tls->set_verify_mode(ssl::verify_none);
  } else {
    boost::system::error_code ec;
    tls->set_default_verify_paths(ec);
    if (ec) return common::fail("TLS: the system's certificates: " + ec.message());
    tls->set_verify_mode(ssl::verify_peer);
  }
  auto& context = *tls;
  return std::make_unique<websocketLinkOver<tlsStream>>(strand, std::move(options), std::move(*where),
                                                        std::move(tls), strand, context);
}

}  // namespace tamrinet::tools
