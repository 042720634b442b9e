/*
 * Takes an accepted socket to the HTTP/1 or HTTP/2 connection that serves it. Without TLS the
 * socket is handed on at once; with TLS a tlsHandshake owns the stream until its coroutine has
 * finished the handshake and moved the stream on. The coroutine's shared pointer keeps that object
 * alive, since the tracker holds only a weak one.
 */
#include "http/connection_start.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "common/task_failure.hpp"
#include "http/http1_connection.hpp"
#include "http/http2_connection.hpp"
#include "http/http_takeover.hpp"

namespace tamrinet::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using tlsStream = takenConnection::tlsStream;

// An IPv4 peer that reached an IPv6 socket shows up as a mapped address and is turned back into
// dotted form. Real IPv6 addresses get brackets, so that the colon before the port stays distinct.
std::string formatRemote(const tcp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

std::string_view negotiatedProtocol(tlsStream& stream) {
  const unsigned char* name = nullptr;
  unsigned int length = 0;
  // OpenSSL keeps ownership of the name, so the returned view must be used while the TLS session
  // lives. Without a negotiated protocol the name stays null and the result is empty.
  SSL_get0_alpn_selected(stream.native_handle(), &name, &length);
  return name == nullptr ? std::string_view{}
                         : std::string_view(reinterpret_cast<const char*>(name), length);
}

// A connection during its TLS handshake, tracked so that a shutdown can close it.
class tlsHandshake final : public trackedConnection,
                           public std::enable_shared_from_this<tlsHandshake> {
 public:
  tlsHandshake(tlsStream stream, std::shared_ptr<serverContext> context, std::string remote)
      : stream_(std::in_place, std::move(stream)),
        context_(std::move(context)),
        remote_(std::move(remote)) {}
  ~tlsHandshake() override { context_->tracker.remove(id_); }

  // Separate from the constructor because weak_from_this works only once a shared_ptr owns the
  // object.
  void track() { id_ = context_->tracker.add(weak_from_this()); }

  void closeIfIdle() override {
    asio::post(stream_->get_executor(), [self = shared_from_this()] { self->close(); });
  }

  static asio::awaitable<void> run(std::shared_ptr<tlsHandshake> self) {
    auto& lowest = beast::get_lowest_layer(*self->stream_);
    // Set on the TCP layer below TLS, one deadline covers all the reads and writes of the
    // handshake together.
    lowest.expires_after(readHeaderTimeout);
    auto [ec] = co_await self->stream_->async_handshake(asio::ssl::stream_base::server,
                                                         asio::as_tuple(asio::use_awaitable));
    // The shutdown flag is tested too, so that a handshake finishing after shutdown began does not
    // start a connection.
    if (ec || self->context_->tracker.shuttingDown()) {
      self->close();
      co_return;
    }
    // Lifts the handshake's deadline, which would otherwise run on into the next connection's
    // traffic. The reference points into the stream, so this comes before the move.
    lowest.expires_never();
    tlsStream stream = std::move(*self->stream_);
    self->stream_.reset();
    const bool h2 = negotiatedProtocol(stream) == "h2";
    if (h2) {
      startHttp2Connection(std::move(stream), self->context_, std::move(self->remote_));
    } else {
      // The new connection lists itself in the tracker before this returns, while the handshake is
      // still listed, so the tracker does not look empty in between.
      startHttp1Connection(std::move(stream), self->context_, std::move(self->remote_));
    }
  }

 private:
  void close() {
    if (!stream_) return;  // already handed on
    beast::error_code ignored;
    // A handshake still waiting on the socket then completes with an error, and run() ends.
    beast::get_lowest_layer(*stream_).socket().close(ignored);
  }

  std::optional<tlsStream> stream_;  // empty once handed to its protocol's connection
  std::shared_ptr<serverContext> context_;
  std::string remote_;
  std::uint64_t id_ = 0;
};

}  // namespace

void startConnection(tcp::socket socket, std::shared_ptr<serverContext> context) {
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  // Fails when the peer has already gone; the connection still starts, with an empty remote text.
  tcp::endpoint peer = socket.remote_endpoint(ec);
  std::string remote = ec ? std::string() : formatRemote(peer);
  if (context->tls == nullptr) {
    startHttp1Connection(beast::tcp_stream(std::move(socket)), std::move(context), std::move(remote));
    return;
  }
  // Fetched now because the next line moves the socket away.
  asio::any_io_executor executor = socket.get_executor();
  tlsStream stream(beast::tcp_stream(std::move(socket)), *context->tls);
  auto handshake = std::make_shared<tlsHandshake>(std::move(stream), context, std::move(remote));
  handshake->track();
  // A handshake that threw (only allocation can) is gone with its socket; the server goes on.
  asio::co_spawn(executor, tlsHandshake::run(std::move(handshake)),
                 common::onTaskFailure("TLS handshake"));
}

}  // namespace tamrinet::http
