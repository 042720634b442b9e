// The port forward administration routes: GET /v1/forwards lists the forwards, POST makes one
// (201 with it as JSON), DELETE /v1/forwards/{id} deletes one (204). Like the session routes they
// check the method first (405 with Allow), then the admin bearer token (401); on a backend other
// than the userspace network, whose guest the host reaches by its own routes, every one answers
// 409 "forwarding needs the userspace backend". A body that is no valid forward gets 400 with
// the reason; a forward that cannot be made (the address taken, the table full) 409 with it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>

#include "forwards/forward_registry.hpp"
#include "gateway/gateway.hpp"
#include "http/http_handler.hpp"

namespace tamrinet::gateway {

// A forward's body is a few members; past this the request is refused unread.
inline constexpr std::size_t maxForwardRequestBytes = 4096;

boost::asio::awaitable<void> handleForwards(gateway& g, forwards::forwardRegistry& registry,
                                            http::httpRequest& request,
                                            http::httpResponse& response);
boost::asio::awaitable<void> handleForward(gateway& g, forwards::forwardRegistry& registry,
                                           http::httpRequest& request,
                                           http::httpResponse& response);

}  // namespace tamrinet::gateway
