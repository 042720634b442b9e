#include "gateway/routes.hpp"

#include "gateway/admin_api.hpp"
#include "gateway/capture_route.hpp"
#include "gateway/forward_api.hpp"
#include "gateway/health.hpp"
#include "gateway/status_route.hpp"
#include "gateway/tunnel_watch.hpp"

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
  // Beyond the five: admin routes of their own, each behind the admin token.
  tunnelWatch& watch = services.watch;
  routes.handle("/v1/status", [&g, &watch, &services](http::httpRequest& q, http::httpResponse& s) {
    return handleStatus(g, watch, services.forwards, q, s);
  });
  routes.handle("/v1/capture", [&g, &watch](http::httpRequest& q, http::httpResponse& s) {
    return handleCapture(g, watch, q, s);
  });
  routes.handle("/v1/capture/", [&g, &watch](http::httpRequest& q, http::httpResponse& s) {
    return handleCaptureEnd(g, watch, q, s);
  });
  return routes;
}

}  // namespace tamrinet::gateway
