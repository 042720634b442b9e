// A Linux TAP device (IFF_TAP | IFF_NO_PI | IFF_VNET_HDR): whole Ethernet frames, one per read
// and write, each behind a virtio-net header (segment_coalescer.hpp), so that a write may hand
// the guest one large TCP segment for many.
#pragma once

#include <string>

#include "common/result.hpp"

namespace tamrinet::tools {

// Creates the TAP device and returns its file descriptor (the device lives while it is open).
common::result<int> createTap(const std::string& name);

// Moves a network interface into the named network namespace with iproute2.
common::result<void> moveToNamespace(const std::string& interface, const std::string& netns);

}  // namespace tamrinet::tools
