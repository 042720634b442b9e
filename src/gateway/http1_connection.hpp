// One HTTP/1.1 connection of the server: reads requests one after another, hands each to the
// router through the protocol-neutral request/response pair, and writes the answers. See
// http_server.hpp for its limits and its part in the graceful shutdown.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "gateway/http_server.hpp"

namespace tamrinet::gateway {

// Starts serving an accepted socket on the socket's executor (a strand of its own); TLS when the
// context has a TLS context.
void startHttp1Connection(boost::asio::ip::tcp::socket socket,
                          std::shared_ptr<serverContext> context);

}  // namespace tamrinet::gateway
