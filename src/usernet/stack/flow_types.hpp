// Names of the network's flows and lookups: small integers, each kind its own type so that a
// UDP flow can never be mistaken for a TCP connection or a resolver lookup. The tables that own
// them live in the stack; 0 is never a live id.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "common/ipv4_address.hpp"

namespace tamrinet::usernet::stack {

template <class Tag>
struct idOf {
  std::uint32_t value = 0;

  constexpr idOf() = default;
  constexpr explicit idOf(std::uint32_t v) : value(v) {}
  friend constexpr bool operator==(idOf, idOf) = default;
  friend constexpr auto operator<=>(idOf, idOf) = default;
};

using udpFlowId = idOf<struct udpFlowTag>;
using tcpConnectionId = idOf<struct tcpConnectionTag>;
using lookupId = idOf<struct lookupTag>;

// The guest's end and the destination of a UDP flow or a TCP connection.
struct flowKey {
  common::ipv4Address guestAddress;
  std::uint16_t guestPort = 0;
  common::ipv4Address destinationAddress;
  std::uint16_t destinationPort = 0;

  friend bool operator==(const flowKey&, const flowKey&) = default;
};
using udpFlowKey = flowKey;
using tcpFlowKey = flowKey;

struct flowKeyHash {
  std::size_t operator()(const flowKey& k) const {
    std::uint64_t a = (std::uint64_t{k.guestAddress.value()} << 32) | k.destinationAddress.value();
    std::uint64_t b = (std::uint64_t{k.guestPort} << 16) | k.destinationPort;
    return std::hash<std::uint64_t>{}(a * 0x9E3779B97F4A7C15ull ^ b);
  }
};

// Why a host connection for a guest TCP connection could not be made.
enum class tcpConnectFailure {
  refused,  // the destination answered with a reset: the guest gets one, nothing is logged
  other,    // anything else: the guest gets a reset and the cause is logged
};

}  // namespace tamrinet::usernet::stack

template <class Tag>
struct std::hash<tamrinet::usernet::stack::idOf<Tag>> {
  std::size_t operator()(tamrinet::usernet::stack::idOf<Tag> id) const {
    return std::hash<std::uint32_t>{}(id.value);
  }
};
