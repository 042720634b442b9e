// Who may open the Ethernet tunnel: a session token or the legacy token offered as the
// subprotocol "tamrinet.<token>", or the legacy token in the query parameter "token" when that is
// switched on. Every token comparison is constant-time.
#pragma once

#include <string>
#include <vector>

#include "http/http_handler.hpp"
#include "websocket/websocket_subprotocols.hpp"
#include "sessions/session_store.hpp"

namespace tamrinet::gateway {

struct gateway;

inline constexpr std::string_view subprotocolPrefix = "tamrinet.";

struct admission {
  std::string subprotocol;   // the offered subprotocol that admitted; empty after the query token
  sessions::session session;  // the admitting session; empty after a legacy admission
  bool admitted = false;
};

admission authorizeWebSocket(gateway& g, const http::requestHead& request);

}  // namespace tamrinet::gateway
