// The fixed settings of every virtual network: the gateway's addresses, the subnet, the link MTU.
// They are not configurable; each device's network starts from these and its networkOptions.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "common/ipv4_address.hpp"
#include "wire/ethernet.hpp"
#include "wire/gateway_addresses.hpp"
#include "wire/ipv4.hpp"
#include "wire/tcp.hpp"

namespace tamrinet::usernet::stack {

using wire::gatewayIP;
using wire::gatewayMAC;
inline constexpr common::ipv4Prefix guestSubnet{common::ipv4Address{10, 77, 0, 0}, 24};

inline constexpr std::size_t linkMtu = 1500;
inline constexpr std::size_t maximumFrame = wire::ethernetHeaderLength + linkMtu;  // 1514
// The largest segment payload the MTU carries with 20-byte IPv4 and TCP headers: announced in
// the SYN-ACK, and the most the guest's own MSS is taken to be.
inline constexpr std::uint16_t linkMss =
    static_cast<std::uint16_t>(linkMtu - wire::ipv4MinimumHeader - wire::tcpMinimumHeader);
inline constexpr std::uint8_t defaultTtl = 64;  // RFC 1700's recommended default

inline constexpr std::uint16_t dhcpServerPort = 67;  // RFC 2131 section 4.1
inline constexpr std::uint16_t dnsPort = 53;

// The one thing that may differ between networks, fixed when a network is made.
struct networkOptions {
  // TCP and UDP to the guest's own subnet, other than the gateway's services, go to the host's
  // networks like any other destination (-allow-private-egress); off, they are refused
  // (guest_subnet.hpp).
  bool allowPrivateEgress = false;
};

}  // namespace tamrinet::usernet::stack
