// The guest frame policy: which guest frames may reach the packet backend. Filled once at start-up
// and read without a lock afterwards.
//
// The relay (src/gateway/ethernet_relay.cpp) asks it about every frame decoded from a tunnel
// message, before the frame reaches the packet device; frames toward the guest are not filtered.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "common/ipv4_address.hpp"

namespace tamrinet::tunnel {

// True when the address lies in one of the private and special ranges: 10/8, 100.64/10, 127/8,
// 169.254/16, 172.16/12, 192.168/16, 224/4.
bool isPrivateOrSpecial(common::ipv4Address address);

struct packetPolicy {
  bool allowPrivate = false;
  std::optional<common::ipv4Prefix> guestNetwork;  // unset contains no address

  // ARP always; IPv4 to 0.0.0.0, 255.255.255.255, public destinations and the guest network
  // (any destination with allowPrivate); nothing else. Reads only the EtherType and the IPv4
  // destination (bytes 30-33). No allocation, no lock.
  bool allowGuestFrame(std::span<const std::uint8_t> frame) const;
};

}  // namespace tamrinet::tunnel
