// What one network may take of the host: the bytes its TCP buffers hold, and the host sockets
// (descriptors) its TCP connections hold. Whatever its guest does, a network stays within them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>

namespace tamrinet::usernet::stack {

struct networkLimits {
  // Every TCP ring of the network together, both directions of every connection. A connection
  // at full speed both ways fills 1 MiB; 32 of them fit, far more than a guest moves data on
  // at once. Beyond the budget windows shrink and segments are dropped instead of memory
  // growing.
  static constexpr std::size_t defaultBufferBytes = 32 * 1024 * 1024;
  // Connections of one network, each with a host socket; a guest needs far fewer.
  static constexpr std::size_t maxTcpConnections = 8192;
  // Descriptors left to the rest of the process under a descriptor limit: the UDP flows'
  // sockets (256 at most), the HTTP server's listener and the connections of pages and admin
  // requests, the tunnel, the reactor, the log.
  static constexpr std::size_t descriptorReserve = 512;

  std::size_t bufferBytes = defaultBufferBytes;
  std::size_t tcpConnections = maxTcpConnections;

  // The connection bound under a limit of `openFiles` descriptors (none: no such limit):
  // min(maxTcpConnections, openFiles - descriptorReserve), and half the limit where that
  // would leave the guest less than the reserve.
  static std::size_t tcpConnectionsFor(std::optional<std::size_t> openFiles) {
    if (!openFiles) return maxTcpConnections;
    const std::size_t usable = *openFiles >= 2 * descriptorReserve
                                   ? *openFiles - descriptorReserve
                                   : *openFiles / 2;
    return std::min(maxTcpConnections, usable);
  }
};

}  // namespace tamrinet::usernet::stack
