// The fixed addresses of the network the native backend gives its guest. They do not follow the
// guest-network option; the gateway's pair matches the userspace network's gateway.
#pragma once

#include <array>
#include <cstdint>

namespace tamrinet::native {

using macAddress = std::array<std::uint8_t, 6>;
using ipv4Bytes = std::array<std::uint8_t, 4>;

inline constexpr ipv4Bytes gatewayIP{10, 77, 0, 1};
inline constexpr ipv4Bytes guestIP{10, 77, 0, 15};
inline constexpr ipv4Bytes guestDNS{1, 1, 1, 1};
inline constexpr macAddress gatewayMAC{0x52, 0x54, 0x00, 0x12, 0x34, 0x56};

}  // namespace tamrinet::native
