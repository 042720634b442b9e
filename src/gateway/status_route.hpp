// GET /v1/status, for the administrator (method first, 405 with Allow; then the admin bearer
// token, 401): the program's version, the live sessions (never a token), the tunnel in the VM
// slot with the relay's own figures, or null, the port forwards as /v1/forwards lists them, and
// the live captures, as one JSON response.
// Every part is read on its own, so the answer is no snapshot across them; nothing here takes a
// lock on the frame path.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "forwards/forward_registry.hpp"
#include "gateway/gateway.hpp"
#include "gateway/tunnel_watch.hpp"
#include "http/http_handler.hpp"

namespace tamrinet::gateway {

boost::asio::awaitable<void> handleStatus(gateway& g, tunnelWatch& watch,
                                          const forwards::forwardRegistry& forwardRegistry,
                                          http::httpRequest& request, http::httpResponse& response);

}  // namespace tamrinet::gateway
