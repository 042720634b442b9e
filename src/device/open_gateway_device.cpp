// PLACEHOLDER until the packet backends are written: only the backend name check is real.
// Replace this file with the real backend selection.
#include "common/go_quote.hpp"
#include "device/packet_device.hpp"

namespace tamrinet::device {

common::result<std::unique_ptr<packetDevice>> openGatewayDevice(const deviceContext& context,
                                                                const std::string& backend,
                                                                const std::string& tapName) {
  if (backend == "userspace") return common::fail("userspace backend is not built yet");
  if (backend == "native") return common::fail("native backend is not built yet");
  return common::fail("unknown packet backend " + common::goQuote(backend));
}

}  // namespace tamrinet::device
