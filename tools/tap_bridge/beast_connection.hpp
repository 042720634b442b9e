// The connection to the gateway as Beast streams: TCP, or TLS over it, opened within setupTimeout
// (resolve, connect, TLS handshake with the name checked unless insecure). Shared by the session
// request and the Beast WebSocket client.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <string>
#include <type_traits>

#include "common/result.hpp"
#include "websocket_endpoint.hpp"

namespace tamrinet::tools {

inline constexpr auto setupTimeout = std::chrono::seconds(10);  // resolve, connect, TLS, session request

using beastPlainStream = boost::beast::tcp_stream;
using beastTlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

template <class Stream>
inline constexpr bool usesTls = std::is_same_v<Stream, beastTlsStream>;

inline bool isAddress(const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

template <class Stream>
Stream makeStream(const boost::asio::any_io_executor& strand, boost::asio::ssl::context* tls) {
  if constexpr (usesTls<Stream>) {
    return Stream(strand, *tls);
  } else {
    return Stream(strand);
  }
}

// TCP (and TLS) to the gateway, bounded by setupTimeout; no deadline is left behind.
template <class Stream>
boost::asio::awaitable<common::result<void>> connectStream(Stream& stream, const websocketEndpoint& where,
                                                           bool insecure) {
  namespace asio = boost::asio;
  using asio::use_awaitable;
  auto& tcpStream = boost::beast::get_lowest_layer(stream);
  asio::ip::tcp::resolver resolver(tcpStream.get_executor());
  auto [resolveError, addresses] =
      co_await resolver.async_resolve(where.host, where.port, asio::as_tuple(use_awaitable));
  if (resolveError) co_return common::fail("resolve " + where.host + ": " + resolveError.message());
  tcpStream.expires_after(setupTimeout);
  auto [connectError, peer] = co_await tcpStream.async_connect(addresses, asio::as_tuple(use_awaitable));
  if (connectError) {
    co_return common::fail("connect to " + where.hostHeader + ": " + connectError.message());
  }
  tcpStream.socket().set_option(asio::ip::tcp::no_delay(true));  // frames are small and the guest's RTT counts
  if constexpr (usesTls<Stream>) {
    if (!isAddress(where.host)) SSL_set_tlsext_host_name(stream.native_handle(), where.host.c_str());
    if (!insecure) stream.set_verify_callback(asio::ssl::host_name_verification(where.host));
    auto [tlsError] = co_await stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(use_awaitable));
    if (tlsError) co_return common::fail("TLS with " + where.hostHeader + ": " + tlsError.message());
  }
  tcpStream.expires_never();
  co_return common::result<void>{};
}

}  // namespace tamrinet::tools
