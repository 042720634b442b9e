// What the virtual network asks of the side that owns real I/O. The stack never blocks and never
// reads a clock: it calls these synchronously from its own (single) thread of control, and the
// host feeds results back through virtualNetwork's on... operations, never from inside one of
// these calls (the network is not re-entrant).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "usernet/stack/dns_types.hpp"
#include "usernet/stack/flow_types.hpp"

namespace tamrinet::usernet::stack {

enum class diagnosticLevel { warning, error };

class networkHost {
 public:
  virtual ~networkHost() = default;

  // One whole Ethernet frame (at most 1514 bytes) for the guest, in order of the calls.
  virtual void sendToGuest(std::span<const std::uint8_t> frame) = 0;

  // UDP flows: open a host socket connected to key.destination (the first datagram follows at
  // once), send one datagram on it, close it. A socket that cannot be opened or written is
  // reported back through virtualNetwork::onUdpFlowFailed.
  virtual void udpOpen(flowId id, const udpFlowKey& key) = 0;
  virtual void udpSend(flowId id, std::span<const std::uint8_t> payload) = 0;
  virtual void udpClose(flowId id) = 0;

  // Resolve with the host's system resolver; the answer comes back through
  // virtualNetwork::onResolved with the same id.
  virtual void resolve(lookupId id, const dnsLookup& lookup) = 0;

  // A diagnostic line of the switch and its services (message text only; the host formats it).
  virtual void diagnostic(diagnosticLevel level, std::string message) = 0;

  // The IPv4 stack's own "martian packet" line (already rate-limited by the stack).
  virtual void martianPacket(bool loopbackSource) = 0;
};

}  // namespace tamrinet::usernet::stack
