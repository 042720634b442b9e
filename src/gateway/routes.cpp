#include "gateway/routes.hpp"

#include "gateway/admin_api.hpp"
#include "gateway/health.hpp"

namespace tamrinet::gateway {

router makeGatewayRoutes(gateway& g, tunnelServices& services) {
  router routes;
  routes.handle("/health", [&g](httpRequest& q, httpResponse& s) { return handleHealth(g, q, s); });
  routes.handle("/v1/sessions",
                [&g](httpRequest& q, httpResponse& s) { return handleSessions(g, q, s); });
  routes.handle("/v1/sessions/",
                [&g](httpRequest& q, httpResponse& s) { return handleSession(g, q, s); });
  routes.handle("/metrics", [&g](httpRequest& q, httpResponse& s) { return handleMetrics(g, q, s); });
  routes.handle("/v1/ethernet", [&g, &services](httpRequest& q, httpResponse& s) {
    return handleEthernet(g, services, q, s);
  });
  return routes;
}

}  // namespace tamrinet::gateway
