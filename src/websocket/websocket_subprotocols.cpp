#include "websocket/websocket_subprotocols.hpp"

#include "http/header_tokens.hpp"

namespace tamrinet::websocket {

std::vector<std::string> websocketSubprotocols(const http::requestHead& request) {
  std::vector<std::string> offered;
  for (std::string_view piece : http::headerTokens(request.headers, "Sec-WebSocket-Protocol")) {
    if (!piece.empty()) offered.emplace_back(piece);
  }
  return offered;
}

}  // namespace tamrinet::websocket
