// TCP from the guest. There is no TCP endpoint yet: every segment, DNS over TCP to 10.77.0.1:53
// included, is dropped here. This is where the endpoint's input (connection table, handshake
// after the host connection stands, relay) plugs in.
#include "usernet/stack/network_impl.hpp"

namespace tamrinet::usernet::stack {

void virtualNetwork::impl::onTcp(const wire::ipv4Repr& header,
                                 std::span<const std::uint8_t> payload, instant now) {
  ++counters.tcpDropped;
}

}  // namespace tamrinet::usernet::stack
