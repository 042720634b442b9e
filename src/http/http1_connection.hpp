// One HTTP/1.1 connection of the server: reads requests one after another, hands each to the
// router through the protocol-neutral request/response pair, and writes the answers. See
// http_server.hpp for its limits and its part in the graceful shutdown.
#pragma once

#include <memory>
#include <string>

#include "http/http_server.hpp"
#include "http/http_takeover.hpp"

namespace tamrinet::http {

// Starts serving a connection on its stream's executor (a strand of its own). A TLS stream comes
// with its handshake done; `remote` is the peer as "ip:port".
void startHttp1Connection(takenConnection::plainStream stream,
                          std::shared_ptr<serverContext> context, std::string remote);
void startHttp1Connection(takenConnection::tlsStream stream,
                          std::shared_ptr<serverContext> context, std::string remote);

}  // namespace tamrinet::http
