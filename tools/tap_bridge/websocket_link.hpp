// A frame link through the gateway's /v1/ethernet, the way a browser page uses it: the bridge asks
// the administration API for a session (admin token, origin), opens a WebSocket offering the
// session's subprotocol, sends guest frames as binary messages (several that are ready together
// as one batch message, up to `batch` frames) and takes every message the gateway sends as one
// frame. Two clients, neither the gateway's own framing code: Boost.Beast's, and a raw one that
// reads the socket in large chunks and hands every frame in a chunk on at once (raw_websocket_link).
//
// Every call but close() runs on the executor given to create() (a strand when several threads run
// it); close() may come from anywhere.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "frame_link.hpp"
#include "tunnel_batch.hpp"

namespace tamrinet::tools {

enum class websocketClient { beast, raw };

struct websocketLinkOptions {
  std::string url;         // ws://host:port/v1/ethernet or wss://...
  std::string adminToken;  // for the session request
  std::string origin;      // the session's origin binding and the upgrade's Origin header; "" for none
  std::size_t batch = 1;   // most frames in one message; 1 sends every frame on its own
  bool insecure = false;   // TLS without checking the gateway's certificate
  websocketClient client = websocketClient::raw;  // faster toward the guest (bench/README.md)
};

struct websocketLinkCounters {
  std::uint64_t messagesSent = 0;
  std::uint64_t batchesSent = 0;  // of messagesSent, those in the batch form
  std::uint64_t framesSent = 0;
  std::uint64_t framesSkipped = 0;  // guest frames the message format cannot carry
  std::uint64_t messagesReceived = 0;
};

class websocketLink : public frameLink {
 public:
  static common::result<std::unique_ptr<websocketLink>> create(boost::asio::any_io_executor strand,
                                                               websocketLinkOptions options);

  // Session request, connection and upgrade; the link carries frames once this succeeded.
  virtual boost::asio::awaitable<common::result<void>> open() = 0;
  // Why the link ended ("" while it runs or after close()).
  virtual std::string ending() const = 0;

  // Frames into messages (one alone, several ready together as a batch) and the counting of
  // what went out: the same for both clients.
  boost::asio::awaitable<bool> send(std::span<const std::uint8_t> frame) final;
  boost::asio::awaitable<bool> sendMany(std::span<const std::vector<std::uint8_t>> frames) final;
  websocketLinkCounters counters() const;

 protected:
  explicit websocketLink(std::size_t batch) : builder_(batch) {}
  // Writes one whole binary message; false once the link has ended.
  virtual boost::asio::awaitable<bool> writeMessage(std::span<const std::uint8_t> message) = 0;

  websocketLinkCounters counters_;  // the clients count what they receive

 private:
  tunnelMessageBuilder builder_;
};

}  // namespace tamrinet::tools
