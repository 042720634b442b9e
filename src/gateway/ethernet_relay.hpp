// The Ethernet tunnel of one admitted /v1/ethernet request: the VM slot, the packet device, the
// WebSocket upgrade and the two relay tasks, until the first error, the session's expiry or the
// byte quota ends it. Then one log line ("VM disconnected from %s: %v"), the orderly close
// (1000 "network tunnel closed") and the release: cancellation, WebSocket, device, slot.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "device/packet_device.hpp"
#include "gateway/http_handler.hpp"
#include "sessions/session_store.hpp"

namespace tamrinet::gateway {

struct gateway;

// Opens a device for (backend, tapName); the relay owns and closes what it gets.
using deviceOpener = std::function<common::result<std::unique_ptr<device::packetDevice>>(
    const std::string& backend, const std::string& tapName)>;

inline constexpr std::size_t websocketReadLimit = 1024 * 1024;

boost::asio::awaitable<void> serveEthernet(gateway& g, const deviceOpener& openDevice,
                                           httpRequest& request, httpResponse& response,
                                           std::string subprotocol, sessions::session session);

// The route /v1/ethernet, every method: admission, then serveEthernet; 401 "unauthorized" for
// every refusal.
boost::asio::awaitable<void> handleEthernet(gateway& g, const deviceOpener& openDevice,
                                            httpRequest& request, httpResponse& response);

}  // namespace tamrinet::gateway
