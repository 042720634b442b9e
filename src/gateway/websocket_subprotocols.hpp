// The subprotocols a WebSocket request offers.
#pragma once

#include <string>
#include <vector>

#include "gateway/request_head.hpp"

namespace tamrinet::gateway {

// Every value of every Sec-WebSocket-Protocol header, split at commas, trimmed of white space,
// empty pieces dropped; in order, duplicates kept.
std::vector<std::string> websocketSubprotocols(const requestHead& request);

}  // namespace tamrinet::gateway
