// Server mode, from the creation of the session store to the end of serving.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "device/packet_device.hpp"
#include "gateway/server_settings.hpp"

namespace tamrinet::gateway {

// Opens a device of the named backend on the server's executor and blocking pool. The caller
// supplies it, so that server mode knows no backend.
using backendOpener = std::function<common::result<std::unique_ptr<device::packetDevice>>(
    const device::deviceContext& context, const std::string& backend, const std::string& tapName)>;

// Watches the signals, announces, checks the TLS options, serves, shuts down. Returns the
// process's exit status; fatal errors are logged first.
int runServer(const serverSettings& settings, backendOpener openBackend);

}  // namespace tamrinet::gateway
