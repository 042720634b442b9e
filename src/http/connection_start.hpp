// The first steps of every accepted connection: the TLS handshake when the server has TLS, then
// the connection class of the protocol spoken: HTTP/2 when ALPN chose "h2", HTTP/1.1 otherwise
// (and always on plain HTTP: no h2c, no prior knowledge). The handshake must finish within
// readHeaderTimeout; while it runs the connection is tracked, and a shutdown closes it.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "http/http_server.hpp"

namespace tamrinet::http {

// Runs on the socket's executor (a strand of its own).
void startConnection(boost::asio::ip::tcp::socket socket, std::shared_ptr<serverContext> context);

}  // namespace tamrinet::http
