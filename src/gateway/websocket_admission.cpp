#include "gateway/websocket_admission.hpp"

#include "common/secure_equal.hpp"
#include "gateway/gateway.hpp"
#include "http/query_parameter.hpp"

namespace tamrinet::gateway {
namespace {

// Candidates of ours tried per upgrade. A page offers one (two while it moves to a new session);
// each asks the store under its lock, so a handshake offering thousands, as an unauthenticated
// prober may, would hold the store as long. The rest are ignored.
constexpr std::size_t maxTokenCandidates = 16;

bool isLegacyToken(const gateway& g, std::string_view token) {
  // Without the emptiness test, an absent query token could equal an unset legacy token.
  return !g.legacyToken.empty() && common::secureEqual(token, g.legacyToken);
}

}  // namespace

admission authorizeWebSocket(gateway& g, const http::requestHead& request) {
  const std::string origin(request.headers.get("Origin").value_or(""));
  const bool originPermitted = g.allowOrigins.empty() || g.allowOrigins.contains(origin);

  std::size_t tried = 0;
  for (std::string& offered : websocket::websocketSubprotocols(request)) {
    if (offered.size() <= subprotocolPrefix.size() || !offered.starts_with(subprotocolPrefix)) {
      continue;
    }
    if (tried++ == maxTokenCandidates) break;
    const std::string_view token = std::string_view(offered).substr(subprotocolPrefix.size());
    // Every prefixed candidate asks the store, which also drops expired sessions on the way.
    if (auto found = g.sessions.authenticate(token, origin)) {
      return {std::move(offered), std::move(*found), true};
    }
    if (originPermitted && isLegacyToken(g, token)) return {std::move(offered), {}, true};
  }

  if (originPermitted && g.allowQuery &&
      isLegacyToken(g, http::firstQueryValue(request.rawQuery, "token"))) {
    return {{}, {}, true};
  }
  return {};
}

}  // namespace tamrinet::gateway
