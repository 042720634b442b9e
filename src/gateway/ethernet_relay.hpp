// The Ethernet tunnel of one admitted /v1/ethernet request: the VM slot, the packet device, the
// WebSocket upgrade and the two relay tasks, until the first error, the session's expiry or the
// byte quota ends it. Then one log line ("VM disconnected from %s: %v"), the orderly close
// (1000 "network tunnel closed") and the release: cancellation, WebSocket, device, slot.
//
// The other half lives in src/tunnel/: the message format (tunnel_message.hpp) and the guest
// egress policy (packet_policy.hpp); the device behind it is src/device/packet_device.hpp.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "device/packet_device.hpp"
#include "http/http_handler.hpp"
#include "sessions/session_store.hpp"

namespace tamrinet::gateway {

struct gateway;

class liveTunnels;  // gateway/live_tunnels.hpp
struct tunnelWatch;  // gateway/tunnel_watch.hpp
}  // namespace tamrinet::gateway

namespace tamrinet::forwards {
class forwardRegistry;  // forwards/forward_registry.hpp
}  // namespace tamrinet::forwards

namespace tamrinet::gateway {

// Opens a device for (backend, tapName) whose own tasks run on `executor`; the relay owns and
// closes what it gets.
using deviceOpener = std::function<common::result<std::unique_ptr<device::packetDevice>>(
    const std::string& backend, const std::string& tapName,
    const boost::asio::any_io_executor& executor)>;

// What the tunnels of one server share besides the gateway record. A live tunnel's device
// that offers port forwards lends them to `forwards` until the tunnel ends.
struct tunnelServices {
  deviceOpener openDevice;
  liveTunnels& tunnels;
  forwards::forwardRegistry& forwards;
  tunnelWatch& watch;  // the open tunnel's figures and the live captures, for the admin routes
  // Where a tunnel runs once admitted: its device, its WebSocket (moved there) and its relay
  // tasks. Empty: on the request's own executor.
  boost::asio::any_io_executor tunnelExecutor{};
};

// Bounds of the orderly close: sending the close frame, then waiting for the browser's.
inline constexpr std::chrono::seconds closeSendBound{5};
inline constexpr std::chrono::seconds closeDrainBound{5};

inline constexpr std::size_t websocketReadLimit = 1024 * 1024;

boost::asio::awaitable<void> serveEthernet(gateway& g, tunnelServices& services,
                                           http::httpRequest& request, http::httpResponse& response,
                                           std::string subprotocol, sessions::session session);

inline constexpr std::string_view http2WebSocketRefusal =
    "WebSocket is served over HTTP/1.1 only, not over HTTP/2";

// The route /v1/ethernet, every method: admission, then serveEthernet; 401 "unauthorized" for
// every refusal. An admitted request over HTTP/2 gets 426 with http2WebSocketRefusal.
boost::asio::awaitable<void> handleEthernet(gateway& g, tunnelServices& services,
                                            http::httpRequest& request, http::httpResponse& response);

}  // namespace tamrinet::gateway
