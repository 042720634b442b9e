#include "forwards/forward_settings.hpp"

namespace tamrinet::forwards {

std::string_view protocolName(forwardProtocol protocol) {
  return protocol == forwardProtocol::tcp ? "tcp" : "udp";
}

std::string_view directionName(forwardDirection direction) {
  return direction == forwardDirection::toGuest ? "toGuest" : "toHost";
}

std::string endpointText(common::ipv4Address address, std::uint16_t port) {
  return address.toString() + ":" + std::to_string(port);
}

}  // namespace tamrinet::forwards
