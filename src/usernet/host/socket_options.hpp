// Socket options that only the operating system's own interface can set. One file per platform
// implements this (socket_options_posix.cpp; Windows would use SIO_KEEPALIVE_VALS).
#pragma once

#include <chrono>
#include <cstdint>

#include "common/result.hpp"

namespace tamrinet::usernet::host {

#ifdef _WIN32
using nativeSocket = std::uintptr_t;
#else
using nativeSocket = int;
#endif

// Turns keep-alive probes on: the first after `idle` without traffic, then one every `interval`.
common::result<void> setKeepAlive(nativeSocket socket, std::chrono::seconds idle,
                                  std::chrono::seconds interval);

}  // namespace tamrinet::usernet::host
