// The subprotocols a WebSocket request offers.
#pragma once

#include <string>
#include <vector>

#include "http/request_head.hpp"

namespace tamrinet::websocket {

// Every value of every Sec-WebSocket-Protocol header, split at commas, trimmed of white space,
// empty pieces dropped; in order, duplicates kept.
std::vector<std::string> websocketSubprotocols(const http::requestHead& request);

}  // namespace tamrinet::websocket
