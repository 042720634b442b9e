// The raw WebSocket client of the bridge (--ws-client raw): the upgrade written and checked by
// hand (client_handshake), then frames read and written straight on the TCP or TLS socket
// (tests/support/websocket_client_frames) with no WebSocket layer between.
//
// Theory of operation: toward the guest the gateway sends one frame per message, so the cost per
// message decides the speed. The socket is read in chunks of at least minimumRead bytes into one
// buffer, and every complete server frame in the chunk is lent to the caller at once
// (receiveMany), payloads in place; the part of a frame still to come moves to the front of the
// buffer before the next read. A ping is answered with a pong and the gateway's close with an
// echo of its code. Toward the gateway each message is masked into one outgoing buffer, header
// and payload together, and written at once; a single writer at a time (data, pong or close) goes
// through a gate.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "common/result.hpp"
#include "websocket_endpoint.hpp"
#include "websocket_link.hpp"

namespace boost::asio::ssl {
class context;
}

namespace tamrinet::tools {

// tls is null for ws:// and the context for wss://.
common::result<std::unique_ptr<websocketLink>> makeRawWebSocketLink(boost::asio::any_io_executor executor,
                                                                    websocketLinkOptions options,
                                                                    websocketEndpoint where,
                                                                    std::unique_ptr<boost::asio::ssl::context> tls);

}  // namespace tamrinet::tools
