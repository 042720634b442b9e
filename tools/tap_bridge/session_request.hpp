// What both WebSocket clients need before the upgrade: the TLS client context, and the session
// from the administration API (POST /v1/sessions on a connection of its own, Beast's HTTP client)
// whose subprotocol the upgrade offers.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "websocket_endpoint.hpp"
#include "websocket_link.hpp"

namespace boost::asio::ssl {
class context;
}

namespace tamrinet::tools {

// The system's certificates and the peer checked, or nothing checked with insecure.
common::result<std::unique_ptr<boost::asio::ssl::context>> makeTlsClientContext(bool insecure);

// The subprotocol of a new session; tls is null for ws:// URLs.
boost::asio::awaitable<common::result<std::string>> requestSession(boost::asio::any_io_executor executor,
                                                                   boost::asio::ssl::context* tls,
                                                                   const websocketEndpoint& where,
                                                                   const websocketLinkOptions& options);

}  // namespace tamrinet::tools
