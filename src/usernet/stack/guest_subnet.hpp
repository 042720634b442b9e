// What becomes of a guest's TCP or UDP flow, by its destination: the gateway's own services
// (DHCP on UDP port 67 of any address, DNS on port 53 of 10.77.0.1), the host's networks through
// a host socket, or nothing. The guest's own subnet (10.77.0.0/24) is the guest's, not the
// host's: its addresses lead to the gateway's services and nowhere else, so that a guest cannot
// reach a host of the host's LAN that happens to share the subnet, nor the host's own services
// where the host owns 10.77.0.1, unless private egress is allowed (-allow-private-egress).
//
// This is the one place that decides it. Port forwards pass here: a port of 10.77.0.1 that a
// toHost forward gives to a service of the host leads to the host (which carries it to that
// service), and the guest's answers on a flow the host opened toward it go back to the host.
#pragma once

#include <cstdint>

#include "common/ipv4_address.hpp"
#include "usernet/stack/network_settings.hpp"
#include "wire/ipv4.hpp"

namespace tamrinet::usernet::stack {

enum class flowDestination { gatewayService, host, refused };

// What the network knows of a flow besides its destination: the port forwards' part.
struct forwardFacts {
  bool hostService = false;    // TCP to a port of 10.77.0.1 that a toHost forward names
  bool openedByHost = false;   // a flow the host opened toward the guest: this is its answer
};

constexpr flowDestination classifyFlow(const networkOptions& options, std::uint8_t protocol,
                                       common::ipv4Address destination, std::uint16_t port,
                                       forwardFacts forwards = {}) {
  if (protocol == wire::ipProtocol::udp && port == dhcpServerPort) {
    return flowDestination::gatewayService;
  }
  if (destination == gatewayIP && port == dnsPort) return flowDestination::gatewayService;
  if (destination == gatewayIP && (forwards.hostService || forwards.openedByHost)) {
    return flowDestination::host;
  }
  if (guestSubnet.contains(destination) && !options.allowPrivateEgress) {
    return flowDestination::refused;
  }
  return flowDestination::host;
}

}  // namespace tamrinet::usernet::stack
