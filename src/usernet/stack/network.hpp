// The virtual network one userspace device talks to: a switch with one fixed port, the gateway
// 10.77.0.1 / 52:54:00:12:34:56, with ARP, IPv4 (reassembly and fragmentation), ICMP echo, the
// DHCP and DNS servers and UDP flows through host sockets.
//
// Single-threaded and without I/O: the host calls the on... operations from one strand, passes
// the current monotonic time in, and carries out what the network asks through networkHost.
// After any call the host re-reads nextDeadline() and calls onTimer() when it passes.
//
// Flush point: input is handled at once, but ACKs and window updates are merged, and new TCP
// data is sent, only in poll(). The host calls poll() after each burst of guest frames, after
// host events, and whenever room opens in the guest's queue.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "common/ipv4_address.hpp"
#include "usernet/stack/instant.hpp"
#include "usernet/stack/network_counters.hpp"
#include "usernet/stack/network_host.hpp"
#include "usernet/stack/network_settings.hpp"

namespace tamrinet::usernet::stack {

class virtualNetwork {
 public:
  explicit virtualNetwork(networkHost& host, networkOptions options = {});
  ~virtualNetwork();
  virtualNetwork(const virtualNetwork&) = delete;
  virtualNetwork& operator=(const virtualNetwork&) = delete;

  // One frame the guest wrote (any length; malformed frames are dropped and counted).
  void onGuestFrame(std::span<const std::uint8_t> frame, instant now);

  // A datagram the host socket of a UDP flow received.
  void onUdpFromHost(udpFlowId id, std::span<const std::uint8_t> payload, instant now);
  // The host socket of a flow could not be opened or written: the flow ends, and udpClose(id)
  // follows so the host can release whatever it still holds for it.
  void onUdpFlowFailed(udpFlowId id);

  // TCP host sockets (see networkHost for which call each answers).
  void onTcpConnected(tcpConnectionId id, instant now);
  void onTcpConnectFailed(tcpConnectionId id, tcpConnectFailure failure, std::string_view cause,
                          instant now);
  void onTcpFromHost(tcpConnectionId id, std::span<const std::uint8_t> data, instant now);
  void onTcpHostEnded(tcpConnectionId id, instant now);  // the socket's stream ended (FIN)
  void onTcpHostFailed(tcpConnectionId id, instant now);  // reset or error: the connection ends
  void onTcpWritable(tcpConnectionId id, instant now);

  // The flush point (see above).
  void poll(instant now);

  // The system resolver's answer to a resolve() request.
  void onResolved(lookupId id, const dnsLookupResult& result, instant now);

  void onTimer(instant now);
  std::optional<instant> nextDeadline() const;

  // The guest's stream ended: forget its learned hardware addresses.
  void onGuestDisconnected();

  // ---- connections and flows the host opens toward the guest (port forwards) ----
  // Each comes from the gateway's address and a port of its own (49152 and up) and goes to
  // guest:port, an address of the guest network other than the gateway's. Nothing when the
  // address is not one, or no port or table entry is free.
  // The address the DHCP server bound to the guest: that of the most recently seen of the
  // hardware addresses the switch learned that have one.
  std::optional<common::ipv4Address> guestAddress() const;
  // For a host socket already connected, which the host keeps under the id returned as any
  // other connection's (tcpStack::openToGuest): our SYN goes out now.
  std::optional<tcpConnectionId> openTcpToGuest(common::ipv4Address guest, std::uint16_t port,
                                                instant now);
  // A flow without a host socket of its own: the host sends its datagrams through
  // onUdpFromHost and takes the guest's through udpSend, until udpClose ends it like any flow.
  std::optional<udpFlowId> openUdpToGuest(common::ipv4Address guest, std::uint16_t port,
                                          instant now);
  // Ends a connection at once: a reset to the guest, the host socket aborted (tcpAbort).
  void abortTcp(tcpConnectionId id, instant now);
  // Ends a flow at once; udpClose follows.
  void closeUdpFlow(udpFlowId id);
  // The TCP ports of the gateway's address that toHost forwards give to services of the host:
  // the guest's connections to them go to tcpConnect like any other (guest_subnet.hpp), for the
  // host to carry to the service. Replaces the ports given before.
  void setHostServicePorts(std::span<const std::uint16_t> ports);

  // What was received, sent and dropped, by reason.
  const networkCounters& counters() const;
  // Connections the gateway's TCP holds now, whatever their state.
  std::size_t tcpConnections() const;

 private:
  class impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace tamrinet::usernet::stack
