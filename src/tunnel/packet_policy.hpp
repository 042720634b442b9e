// The guest frame policy: which guest frames may reach the packet backend. Filled once at start-up
// and read without a lock afterwards.
#pragma once

#include <optional>

#include "common/ipv4_address.hpp"

namespace tamrinet::tunnel {

struct packetPolicy {
  bool allowPrivate = false;
  std::optional<common::ipv4Prefix> guestNetwork;  // unset contains no address
};

}  // namespace tamrinet::tunnel
