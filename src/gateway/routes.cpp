#include "gateway/routes.hpp"

#include "gateway/admin_api.hpp"
#include "gateway/health.hpp"

namespace tamrinet::gateway {

namespace {

// The Ethernet tunnel (WebSocket admission and relay) is not served yet.
boost::asio::awaitable<void> handleEthernetUnavailable(httpRequest&, httpResponse& response) {
  writeHttpError(response, 501, "not implemented");
  co_return;
}

}  // namespace

router makeGatewayRoutes(gateway& g) {
  router routes;
  routes.handle("/health", [&g](httpRequest& q, httpResponse& s) { return handleHealth(g, q, s); });
  routes.handle("/v1/sessions",
                [&g](httpRequest& q, httpResponse& s) { return handleSessions(g, q, s); });
  routes.handle("/v1/sessions/",
                [&g](httpRequest& q, httpResponse& s) { return handleSession(g, q, s); });
  routes.handle("/metrics", [&g](httpRequest& q, httpResponse& s) { return handleMetrics(g, q, s); });
  routes.handle("/v1/ethernet", handleEthernetUnavailable);
  return routes;
}

}  // namespace tamrinet::gateway
