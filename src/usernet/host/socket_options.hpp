// Socket options that only the operating system's own interface can set. One file per platform
// implements this (socket_options_posix.cpp, socket_options_windows.cpp).
#pragma once

#include <chrono>

#include "common/native_socket.hpp"
#include "common/result.hpp"

namespace tamrinet::usernet::host {

using common::nativeSocket;

// Turns keep-alive probes on: the first after `idle` without traffic, then one every `interval`.
common::result<void> setKeepAlive(nativeSocket socket, std::chrono::seconds idle,
                                  std::chrono::seconds interval);

// Keeps an ICMP "port unreachable" for a connected UDP socket from failing its later receives.
// Linux reports it once as "connection refused", which the reader skips; Windows reports it as
// a connection reset on every receive that follows unless told not to (SIO_UDP_CONNRESET).
common::result<void> ignorePortUnreachable(nativeSocket socket);

}  // namespace tamrinet::usernet::host
