// Where the bridge finds the gateway: a ws:// or wss:// URL taken apart for the connection, the
// Host header, the upgrade request and the session request on the same host and port.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tamrinet::tools {

struct websocketEndpoint {
  bool secure = false;     // wss: TLS on the connection
  std::string host;        // a name or an address, IPv6 without brackets
  std::string port;        // "80" or "443" when the URL names none
  std::string hostHeader;  // host and port as the URL writes them
  std::string target;      // path and query of the upgrade request, "/" at least
};

common::result<websocketEndpoint> parseWebSocketUrl(std::string_view url);

}  // namespace tamrinet::tools
