#include "tunnel/packet_policy.hpp"

#include <array>

namespace tamrinet::tunnel {
namespace {

using common::ipv4Address;
using common::ipv4Prefix;

// Private networks (RFC 1918), shared address space (RFC 6598), loopback, link-local and
// multicast (RFC 5735). Everything outside them counts as public.
constexpr std::array<ipv4Prefix, 7> privateOrSpecial{
    ipv4Prefix(ipv4Address(10, 0, 0, 0), 8),     ipv4Prefix(ipv4Address(100, 64, 0, 0), 10),
    ipv4Prefix(ipv4Address(127, 0, 0, 0), 8),    ipv4Prefix(ipv4Address(169, 254, 0, 0), 16),
    ipv4Prefix(ipv4Address(172, 16, 0, 0), 12),  ipv4Prefix(ipv4Address(192, 168, 0, 0), 16),
    ipv4Prefix(ipv4Address(224, 0, 0, 0), 4),
};

constexpr std::size_t ethernetHeaderLength = 14;
constexpr std::size_t minimalIpv4FrameLength = ethernetHeaderLength + 20;
constexpr std::size_t destinationOffset = ethernetHeaderLength + 16;
constexpr std::uint16_t etherTypeIpv4 = 0x0800;
constexpr std::uint16_t etherTypeArp = 0x0806;

}  // namespace

bool isPrivateOrSpecial(ipv4Address address) {
  for (const auto& prefix : privateOrSpecial) {
    if (prefix.contains(address)) return true;
  }
  return false;
}

bool packetPolicy::allowGuestFrame(std::span<const std::uint8_t> frame) const {
  if (frame.size() < ethernetHeaderLength) return false;
  const std::uint16_t etherType = static_cast<std::uint16_t>(frame[12] << 8 | frame[13]);
  if (etherType == etherTypeArp) return true;
  if (etherType != etherTypeIpv4 || frame.size() < minimalIpv4FrameLength) return false;

  const auto* d = frame.data() + destinationOffset;
  const ipv4Address destination(d[0], d[1], d[2], d[3]);
  if (destination.isUnspecified() || destination.isBroadcast()) return true;
  // The list holds loopback, link-local and multicast, so outside it a destination is public.
  if (allowPrivate || !isPrivateOrSpecial(destination)) return true;
  return guestNetwork.has_value() && guestNetwork->contains(destination);
}

}  // namespace tamrinet::tunnel
