// The one place that knows every packet backend: server mode and adapter preparation open their
// devices through it, so that the device contract's folder depends on no backend.
#pragma once

#include <memory>
#include <string>

#include "common/result.hpp"
#include "device/packet_device.hpp"

namespace tamrinet::backends {

// Opens a new, independent device of the named backend: "userspace" or "native" exactly;
// anything else fails with "unknown packet backend %q".
common::result<std::unique_ptr<device::packetDevice>> openGatewayDevice(
    const device::deviceContext& context, const std::string& backend, const std::string& tapName);

}  // namespace tamrinet::backends
