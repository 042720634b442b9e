#include "backends/open_gateway_device.hpp"

#include "common/quoted_text.hpp"
#include "native/native_packet_device.hpp"
#include "usernet/host/userspace_device.hpp"

namespace tamrinet::backends {

common::result<std::unique_ptr<device::packetDevice>> openGatewayDevice(
    const device::deviceContext& context, const std::string& backend, const std::string& tapName) {
  // The name is examined here only, exactly as written: no fallback, no retry, no caching.
  if (backend == "native") return native::openPacketDevice(tapName, context.executor);
  if (backend == "userspace") return usernet::host::openUserspaceDevice(context);
  return common::fail("unknown packet backend " + common::quoteText(backend));
}

}  // namespace tamrinet::backends
