// TCP from the guest. There is no TCP endpoint yet: every segment, DNS over TCP to 10.77.0.1:53
// included, is dropped here.
#include "usernet/stack/network_impl.hpp"

namespace tamrinet::usernet::stack {

void virtualNetwork::impl::onTcp(const wire::ipv4Repr& header,
                                 std::span<const std::uint8_t> payload, instant now) {
  ++counters.tcpDropped;
}

void virtualNetwork::impl::onTcpConnected(tcpConnectionId, instant) {}
void virtualNetwork::impl::onTcpConnectFailed(tcpConnectionId, tcpConnectFailure,
                                              std::string_view, instant) {}
void virtualNetwork::impl::onTcpFromHost(tcpConnectionId, std::span<const std::uint8_t>,
                                         instant) {}
void virtualNetwork::impl::onTcpHostEnded(tcpConnectionId, instant) {}
void virtualNetwork::impl::onTcpHostFailed(tcpConnectionId, instant) {}
void virtualNetwork::impl::onTcpWritable(tcpConnectionId, instant) {}
void virtualNetwork::impl::poll(instant) {}
void virtualNetwork::impl::onTcpTimer(tcpConnectionId, instant) {}

}  // namespace tamrinet::usernet::stack
