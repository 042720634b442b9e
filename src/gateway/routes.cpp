#include "gateway/routes.hpp"

#include "gateway/admin_api.hpp"
#include "gateway/forward_api.hpp"
#include "gateway/health.hpp"

namespace tamrinet::gateway {

http::router makeGatewayRoutes(gateway& g, tunnelServices& services) {
  http::router routes;
  routes.handle("/health", [&g](http::httpRequest& q, http::httpResponse& s) { return handleHealth(g, q, s); });
  routes.handle("/v1/sessions",
                [&g](http::httpRequest& q, http::httpResponse& s) { return handleSessions(g, q, s); });
  routes.handle("/v1/sessions/",
                [&g](http::httpRequest& q, http::httpResponse& s) { return handleSession(g, q, s); });
  routes.handle("/metrics", [&g](http::httpRequest& q, http::httpResponse& s) { return handleMetrics(g, q, s); });
  routes.handle("/v1/forwards", [&g, &services](http::httpRequest& q, http::httpResponse& s) {
    return handleForwards(g, services.forwards, q, s);
  });
  routes.handle("/v1/forwards/", [&g, &services](http::httpRequest& q, http::httpResponse& s) {
    return handleForward(g, services.forwards, q, s);
  });
  routes.handle("/v1/ethernet", [&g, &services](http::httpRequest& q, http::httpResponse& s) {
    return handleEthernet(g, services, q, s);
  });
  return routes;
}

}  // namespace tamrinet::gateway
