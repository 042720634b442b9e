// The gateway's own addresses on the guest's link, the same for both packet backends: the
// userspace network's gateway and the native backend's ARP and DHCP responder answer with this
// pair. It is not a protocol value; it lives here because the wire layer is the one library both
// backends build on, and the pair is written in its types.
#pragma once

#include "common/ipv4_address.hpp"
#include "wire/ethernet.hpp"

namespace tamrinet::wire {

inline constexpr common::ipv4Address gatewayIP{10, 77, 0, 1};
inline constexpr macAddress gatewayMAC{0x52, 0x54, 0x00, 0x12, 0x34, 0x56};

}  // namespace tamrinet::wire
