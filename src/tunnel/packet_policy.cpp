#include "tunnel/packet_policy.hpp"

#include <array>

#include "wire/ethernet.hpp"
#include "wire/ipv4.hpp"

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

}  // namespace

bool isPrivateOrSpecial(ipv4Address address) {
  for (const auto& prefix : privateOrSpecial) {
    if (prefix.contains(address)) return true;
  }
  return false;
}

bool packetPolicy::allowGuestFrame(std::span<const std::uint8_t> frame) const {
  const auto ethernet = wire::ethernetFrame::check(frame);
  if (!ethernet) return false;
  if (ethernet->etherType() == wire::etherType::arp) return true;
  if (ethernet->etherType() != wire::etherType::ipv4) return false;
  // The destination as written: the backend, not the policy, decides what a bad header means.
  const auto ip = wire::ipv4Header::check(ethernet->payload());
  if (!ip) return false;

  const ipv4Address destination = ip->destination();
  if (destination.isUnspecified() || destination.isBroadcast()) return true;
  // The list holds loopback, link-local and multicast, so outside it a destination is public.
  if (allowPrivate || !isPrivateOrSpecial(destination)) return true;
  return guestNetwork.has_value() && guestNetwork->contains(destination);
}

}  // namespace tamrinet::tunnel
