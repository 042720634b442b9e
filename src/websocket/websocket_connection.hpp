// The server end of one WebSocket connection (RFC 6455) over a connection taken over from the
// HTTP server, plain or TLS. Our own framing, so that what the browser sees is exactly ours:
//  - messages arrive whole (fragments reassembled) with their type; a message longer than the
//    read limit is answered with close 1009 "read limited at <limit + 1> bytes" and the read
//    fails; protocol violations get the close RFC 6455 prescribes (1002, or 1007 for bad UTF-8)
//    and the read fails;
//  - pings are answered at once with a pong carrying the same payload; no pings of our own, no
//    idle time-out;
//  - a close frame from the browser is answered at once with its own status and reason (an empty
//    close frame when it sent no status), then the connection closes and the read fails;
//  - every outgoing message is one unfragmented, unmasked binary frame; no compression.
//
// One reader task and one sender task may use it at once; control frames are serialised with
// data frames. All calls run on one executor: the taken stream's (the connection's strand), or
// the one given to acceptWebSocket.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "common/result.hpp"

namespace tamrinet::http {
class takenConnection;  // http/http_takeover.hpp
}  // namespace tamrinet::http

namespace tamrinet::websocket {

using http::takenConnection;

enum class websocketMessageType { text, binary };

struct websocketMessage {
  websocketMessageType type = websocketMessageType::binary;
  std::span<const std::uint8_t> payload;  // valid until the next read()
};

class websocketConnection {
 public:
  virtual ~websocketConnection() = default;

  // The next whole message, or the error that ended reading (the browser's close, a broken
  // connection, the read limit, a protocol violation, cancellation).
  virtual boost::asio::awaitable<common::result<websocketMessage>> read() = 0;

  // Sends each payload as a binary message of its own, all in one write: several frames that
  // wait together cost the connection one system call instead of one each. Fails once the
  // connection is closed, a close frame has gone out, or the connection was cancelled.
  virtual boost::asio::awaitable<common::result<void>> sendBinaryMany(
      std::span<const std::span<const std::uint8_t>> payloads) = 0;

  // Fires the cancellation signal: a read or send pending at this moment makes the connection
  // close at once, without a close frame, and fails with `cause`; a read or send begun later
  // fails at once with `cause`. Only the first call acts.
  virtual void cancel(common::error cause) = 0;

  // The orderly close: unless the connection is closed or a close frame has already been
  // exchanged, sends a close frame (giving up after sendBound); then, while the connection is
  // open, reads and discards until the browser's close frame arrives (at most drainBound); then
  // closes the connection. Not affected by cancel().
  virtual boost::asio::awaitable<void> closeOrderly(std::uint16_t status, std::string_view reason,
                                                    std::chrono::steady_clock::duration sendBound,
                                                    std::chrono::steady_clock::duration drainBound) = 0;

  // Closes the connection without a close frame; does nothing after closeOrderly has run.
  virtual void closeNow() = 0;
};

// Writes `switchingProtocols` (the whole 101 answer) and starts the WebSocket on the taken
// stream. Bytes the client sent behind its request header are taken as the first WebSocket bytes.
// `executor`, when given, is where every call comes from and where the connection's own timers
// run; the stream may belong to another io_context.
boost::asio::awaitable<common::result<std::unique_ptr<websocketConnection>>> acceptWebSocket(
    std::unique_ptr<takenConnection> taken, std::string switchingProtocols, std::size_t readLimit,
    boost::asio::any_io_executor executor = {});

}  // namespace tamrinet::websocket
