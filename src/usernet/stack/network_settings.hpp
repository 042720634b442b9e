// The fixed settings of every virtual network: the gateway's addresses, the subnet, the link MTU.
// They are not configurable; each device's network starts from these and nothing else.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "common/ipv4_address.hpp"
#include "wire/ethernet.hpp"

namespace tamrinet::usernet::stack {

inline constexpr common::ipv4Address gatewayIP{10, 77, 0, 1};
inline constexpr wire::macAddress gatewayMAC({0x52, 0x54, 0x00, 0x12, 0x34, 0x56});
inline constexpr common::ipv4Prefix guestSubnet{common::ipv4Address{10, 77, 0, 0}, 24};

inline constexpr std::size_t linkMtu = 1500;
inline constexpr std::size_t maximumFrame = wire::ethernetHeaderLength + linkMtu;  // 1514
inline constexpr std::uint8_t defaultTtl = 64;  // RFC 1700's recommended default

inline constexpr std::uint16_t dhcpServerPort = 67;  // RFC 2131 section 4.1
inline constexpr std::uint16_t dnsPort = 53;
// The largest UDP payload an IPv4 datagram can carry: 65535 - 20 - 8.
inline constexpr std::size_t maximumUdpPayload = 65507;

}  // namespace tamrinet::usernet::stack
