// A port forward as the administrator asks for it, checked: either toward the guest (a host
// listener whose connections or datagrams go to a port of the guest) or toward the host (a port
// of the gateway's own address whose guest connections reach a service of the host).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/ipv4_address.hpp"

namespace tamrinet::forwards {

enum class forwardProtocol { tcp, udp };
enum class forwardDirection { toGuest, toHost };

struct forwardSettings {
  forwardProtocol protocol = forwardProtocol::tcp;
  forwardDirection direction = forwardDirection::toGuest;
  std::uint16_t guestPort = 0;  // 1 to 65535: the guest's port, or the gateway's for toHost
  // toGuest: where the host listens (port 0: any free one); the guest's address, when not the
  // one its DHCP lease gives.
  common::ipv4Address listenAddress{127, 0, 0, 1};
  std::uint16_t listenPort = 0;
  std::optional<common::ipv4Address> guestAddress;
  // toHost: the service the guest's connections reach.
  common::ipv4Address targetAddress;
  std::uint16_t targetPort = 0;
};

std::string_view protocolName(forwardProtocol protocol);
std::string_view directionName(forwardDirection direction);
// "a.b.c.d:port"
std::string endpointText(common::ipv4Address address, std::uint16_t port);

}  // namespace tamrinet::forwards
