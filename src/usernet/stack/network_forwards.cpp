// Connections and flows the host opens toward the guest (port forwards). They come from the
// gateway's address and a port of its own from the dynamic range (RFC 6335 section 6), taken in
// turn so that a port comes back only after the others, and go through the same tables as the
// guest's own: the guest's answers find them by their key.
#include "usernet/stack/network_impl.hpp"

namespace tamrinet::usernet::stack {
namespace {

constexpr std::uint16_t firstGatewayPort = 49152;
constexpr std::uint32_t gatewayPortCount = 65536 - firstGatewayPort;

// An address of the guest network that a guest may hold: not the network's own address, its
// broadcast or the gateway's.
bool guestMayHold(common::ipv4Address a) {
  const std::uint32_t host = a.value() & 0xFF;
  return guestSubnet.contains(a) && a != gatewayIP && host != 0 && host != 0xFF;
}

}  // namespace

std::optional<common::ipv4Address> virtualNetwork::impl::guestAddress() const {
  const auto& learned = switch_.learnedAddresses();
  for (auto it = learned.rbegin(); it != learned.rend(); ++it) {
    if (auto bound = dhcp_.addressOf(it->bytes())) return bound;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> virtualNetwork::impl::gatewayPortFor(common::ipv4Address guest,
                                                                  std::uint16_t port, bool tcp) {
  for (std::uint32_t tried = 0; tried < gatewayPortCount; ++tried) {
    const auto candidate = static_cast<std::uint16_t>(firstGatewayPort + nextGatewayPort_);
    nextGatewayPort_ = static_cast<std::uint16_t>((nextGatewayPort_ + 1) % gatewayPortCount);
    const flowKey key{guest, port, gatewayIP, candidate};
    if (tcp ? tcp_.find(key) == nullptr : !udpFlows_.has(key)) return candidate;
  }
  return std::nullopt;
}

std::optional<tcpConnectionId> virtualNetwork::impl::openTcpToGuest(common::ipv4Address guest,
                                                                    std::uint16_t port,
                                                                    instant now) {
  if (!guestMayHold(guest) || port == 0) return std::nullopt;
  auto gatewayPort = gatewayPortFor(guest, port, true);
  if (!gatewayPort) return std::nullopt;
  return tcp_.openToGuest(tcpFlowKey{guest, port, gatewayIP, *gatewayPort}, now);
}

std::optional<udpFlowId> virtualNetwork::impl::openUdpToGuest(common::ipv4Address guest,
                                                              std::uint16_t port, instant now) {
  if (!guestMayHold(guest) || port == 0) return std::nullopt;
  auto gatewayPort = gatewayPortFor(guest, port, false);
  if (!gatewayPort) return std::nullopt;
  auto flow = udpFlows_.open(udpFlowKey{guest, port, gatewayIP, *gatewayPort}, now);
  rearm(timerKind::udpFlows);
  if (flow.evicted) {
    ++counters.udpFlowsEvicted;
    host_.udpClose(*flow.evicted);
  }
  ++counters.udpFlowsOpened;
  return flow.id;
}

void virtualNetwork::impl::abortTcp(tcpConnectionId id, instant now) { tcp_.abort(id, now); }

void virtualNetwork::impl::closeUdpFlow(udpFlowId id) {
  if (!udpFlows_.remove(id)) return;
  rearm(timerKind::udpFlows);
  host_.udpClose(id);
}

}  // namespace tamrinet::usernet::stack
