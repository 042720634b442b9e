#include "common/go_quote.hpp"
#include "device/packet_device.hpp"
#include "native/windows_packet_device.hpp"
#include "usernet/host/userspace_device.hpp"

namespace tamrinet::device {

common::result<std::unique_ptr<packetDevice>> openGatewayDevice(const deviceContext& context,
                                                                const std::string& backend,
                                                                const std::string& tapName) {
  // The name is examined here only, exactly as written: no fallback, no retry, no caching.
  if (backend == "native") return native::openPacketDevice(tapName, context.executor);
  if (backend == "userspace") return usernet::host::openUserspaceDevice(context);
  return common::fail("unknown packet backend " + common::goQuote(backend));
}

}  // namespace tamrinet::device
