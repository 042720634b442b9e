// The native messaging host loop with its inputs replaceable (tests use pipes and a fake device).
#pragma once

#include <functional>
#include <memory>

#include "common/result.hpp"
#include "device/packet_device.hpp"

namespace tamrinet::nativemsg {

using deviceOpener =
    std::function<common::result<std::unique_ptr<device::packetDevice>>(const device::deviceContext&)>;

struct hostOptions {
  int inputFd = 0;
  int outputFd = 1;
  deviceOpener openDevice;  // the userspace device unless replaced
};

common::result<void> runNativeHost(hostOptions options);

}  // namespace tamrinet::nativemsg
