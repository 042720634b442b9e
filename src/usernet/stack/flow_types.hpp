#pragma once

#include <cstdint>

#include "common/ipv4_address.hpp"

namespace tamrinet::usernet::stack {

// Flows and lookups are named by small integers; the tables that own them live in the stack.
using flowId = std::uint32_t;
using lookupId = std::uint32_t;

struct udpFlowKey {
  common::ipv4Address guestAddress;
  std::uint16_t guestPort = 0;
  common::ipv4Address destinationAddress;
  std::uint16_t destinationPort = 0;

  friend bool operator==(const udpFlowKey&, const udpFlowKey&) = default;
};

}  // namespace tamrinet::usernet::stack
