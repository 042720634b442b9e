/*
 * Collects the subprotocols a WebSocket client offers as owned strings, so the list does not
 * depend on the request's headers.
 */
#include "gateway/websocket_subprotocols.hpp"

#include "gateway/header_tokens.hpp"

namespace tamrinet::gateway {

std::vector<std::string> websocketSubprotocols(const requestHead& request) {
  std::vector<std::string> offered;
  for (std::string_view piece : headerTokens(request.headers, "Sec-WebSocket-Protocol")) {
    if (!piece.empty()) offered.emplace_back(piece);
  }
  return offered;
}

}  // namespace tamrinet::gateway
