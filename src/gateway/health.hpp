// The two read-only endpoints: /health (a JSON summary) and /metrics (Prometheus text exposition
// format 0.0.4). Any method, no authentication, the body is not read. Each value is read on its
// own, so a response is not a consistent snapshot; the session count prunes the store.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "gateway/gateway.hpp"
#include "http/http_handler.hpp"

namespace tamrinet::gateway {

boost::asio::awaitable<void> handleHealth(gateway& g, http::httpRequest& request, http::httpResponse& response);
boost::asio::awaitable<void> handleMetrics(gateway& g, http::httpRequest& request,
                                           http::httpResponse& response);

}  // namespace tamrinet::gateway
