#include "gateway/websocket_admission.hpp"

#include "common/secure_equal.hpp"
#include "gateway/gateway.hpp"
#include "http/percent_decoding.hpp"

namespace tamrinet::gateway {
namespace {

// The first value of the query parameter `name`, or "" when there is none. A pair that does not
// decode, or that holds a ";" (once a separator, so its meaning is ambiguous), is skipped rather
// than spoiling the whole query.
std::string firstQueryValue(std::string_view rawQuery, std::string_view name) {
  while (!rawQuery.empty()) {
    const std::size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery.remove_prefix(amp == std::string_view::npos ? rawQuery.size() : amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const std::size_t eq = pair.find('=');
    auto key = http::formDecode(pair.substr(0, eq));
    if (!key || *key != name) continue;
    auto value = http::formDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (value) return std::move(*value);
  }
  return {};
}

bool isLegacyToken(const gateway& g, std::string_view token) {
  return !g.legacyToken.empty() && common::secureEqual(token, g.legacyToken);
}

}  // namespace

admission authorizeWebSocket(gateway& g, const http::requestHead& request) {
  const std::string origin(request.headers.get("Origin").value_or(""));
  const bool originPermitted = g.allowOrigins.empty() || g.allowOrigins.contains(origin);

  for (std::string& offered : websocket::websocketSubprotocols(request)) {
    if (offered.size() <= subprotocolPrefix.size() || !offered.starts_with(subprotocolPrefix)) {
      continue;
    }
    const std::string_view token = std::string_view(offered).substr(subprotocolPrefix.size());
    // Every prefixed candidate asks the store, which also drops expired sessions on the way.
    if (auto found = g.sessions.authenticate(token, origin)) {
      return {std::move(offered), std::move(*found), true};
    }
    if (originPermitted && isLegacyToken(g, token)) return {std::move(offered), {}, true};
  }

  if (originPermitted && g.allowQuery &&
      isLegacyToken(g, firstQueryValue(request.rawQuery, "token"))) {
    return {{}, {}, true};
  }
  return {};
}

}  // namespace tamrinet::gateway
