// The routes of the gateway server and their handlers: the five of the tunnel and its sessions,
// and the administrator's status, port forward and capture routes.
#pragma once

#include "gateway/ethernet_relay.hpp"
#include "gateway/gateway.hpp"
#include "http/router.hpp"

namespace tamrinet::gateway {

// The handlers keep references to the record and the services, which must outlive the router.
http::router makeGatewayRoutes(gateway& g, tunnelServices& services);

}  // namespace tamrinet::gateway
