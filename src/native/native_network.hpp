// The fixed addresses of the network the native backend gives its guest. They do not follow the
// guest-network option; the gateway's pair is the one both backends share.
#pragma once

#include "common/ipv4_address.hpp"
#include "wire/ethernet.hpp"
#include "wire/gateway_addresses.hpp"

namespace tamrinet::native {

using wire::gatewayIP;
using wire::gatewayMAC;
using wire::macAddress;
using common::ipv4Address;

inline constexpr common::ipv4Address guestIP{10, 77, 0, 15};
inline constexpr common::ipv4Address guestDNS{1, 1, 1, 1};

}  // namespace tamrinet::native
