// The five routes of the gateway server and their handlers.
#pragma once

#include "gateway/gateway.hpp"
#include "gateway/router.hpp"

namespace tamrinet::gateway {

// The handlers keep a reference to the record, which must outlive the router.
router makeGatewayRoutes(gateway& g);

}  // namespace tamrinet::gateway
