// Our own validation of a WebSocket upgrade request (RFC 6455 section 4.2.1), checked in a fixed
// order with fixed texts, and the 101 answer that completes it. Pure: no I/O.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request_head.hpp"

namespace tamrinet::websocket {

struct upgradeDecision {
  bool accepted = false;
  // When refused: the HTTP error response to send.
  int status = 0;
  std::string message;
  std::vector<std::pair<std::string, std::string>> extraHeaders;
  // When accepted: the key trimmed of white space, and the subprotocol to echo, written exactly
  // as the browser wrote it (empty: no Sec-WebSocket-Protocol header in the answer).
  std::string key;
  std::string subprotocol;
};

// Checks, in order: HTTP/1.1 or later (426), a Connection token "Upgrade" (426), an Upgrade token
// "websocket" (426), method GET (405), Sec-WebSocket-Version 13 (400), exactly one
// Sec-WebSocket-Key holding 16 bytes in standard base64 (400). `offered` is the one subprotocol
// the server offers (empty: none); the answer echoes the browser's first listed value that
// equals it, letter case ignored.
upgradeDecision validateWebSocketUpgrade(const http::requestHead& request, std::string_view offered);

// base64(SHA-1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")).
std::string websocketAccept(std::string_view key);

// The whole 101 answer: status line, "Upgrade: websocket", "Connection: Upgrade",
// Sec-WebSocket-Accept and, when chosen, Sec-WebSocket-Protocol; no extensions, no Server header.
std::string switchingProtocolsResponse(const upgradeDecision& accepted);

}  // namespace tamrinet::websocket
