// One HTTP/2 connection (RFC 9113) of the TLS server, after ALPN chose "h2". nghttp2 does the
// framing, HPACK and flow control; each stream's request runs the route's handler on a coroutine
// of its own through the same protocol-neutral request/response pair as HTTP/1.1, and the
// response goes out when the handler returns. SETTINGS_ENABLE_CONNECT_PROTOCOL (RFC 8441) is not
// announced and takeOver() gives nothing, so WebSocket stays on HTTP/1.1.
//
// Limits, each ending only its stream or its own connection:
//  - 100 concurrent streams (SETTINGS_MAX_CONCURRENT_STREAMS); nghttp2 refuses streams beyond.
//  - a request header list of maxHeaderBytes (64 KiB, as HTTP/1.1), counted as RFC 9113 section
//    6.5.2 does and announced as SETTINGS_MAX_HEADER_LIST_SIZE; a longer one gets 431 on its
//    stream. The HPACK table stays at its default 4 KiB.
//  - 8 CONTINUATION frames per header block, 32 entries per SETTINGS frame, incoming RST_STREAM
//    at most 200 at once then 33 a second (the rapid-reset pattern): beyond, GOAWAY and close.
//  - request bodies: the receive windows (64 KiB per stream and per connection) reopen only as
//    handlers read, so unread bodies hold at most 64 KiB per connection.
//  - output: at most 256 KiB produced and not yet written; reading stops until it drains.
//  - time: a request header must complete within readHeaderTimeout (the first one counted from
//    the connection's start after the handshake); with no stream open and no frame received for
//    idleTimeout, GOAWAY and close; a response whose flow-control window stays shut for 30 s is
//    reset with CANCEL, and a socket write making no progress for 30 s closes the connection.
//
// Graceful shutdown: GOAWAY with the last stream id, the streams in progress finish, then the
// connection closes; the connection tracker waits for it as for HTTP/1.1 connections.
#pragma once

#include <memory>
#include <string>

#include "http/http_server.hpp"
#include "http/http_takeover.hpp"

namespace tamrinet::http {

// Serves a TLS stream whose handshake chose "h2", on the stream's executor (its own strand).
void startHttp2Connection(takenConnection::tlsStream stream, std::shared_ptr<serverContext> context,
                          std::string remote);

}  // namespace tamrinet::http
