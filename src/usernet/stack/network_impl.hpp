// The inside of virtualNetwork: the dispatch from frames to protocols and back. Its state lives
// in the small tables it owns (switch, ARP, reassembly, UDP flows, DNS lookups, DHCP server);
// this class only routes between them and the host. Its methods are split by protocol over
// network.cpp, network_arp.cpp, network_ipv4.cpp, network_icmp.cpp, network_tcp.cpp and
// network_udp.cpp.
//
// Every networkHost call is made synchronously; the host never calls back in from inside one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>

#include "usernet/stack/arp_resolver.hpp"
#include "usernet/stack/dhcp_server.hpp"
#include "usernet/stack/dns_lookups.hpp"
#include "usernet/stack/ethernet_switch.hpp"
#include "usernet/stack/ipv4_reassembly.hpp"
#include "usernet/stack/martian_limiter.hpp"
#include "usernet/stack/network.hpp"
#include "usernet/stack/network_counters.hpp"
#include "usernet/stack/network_settings.hpp"
#include "usernet/stack/tcp_stack.hpp"
#include "usernet/stack/timer_queue.hpp"
#include "usernet/stack/udp_flows.hpp"
#include "wire/ethernet.hpp"
#include "wire/ipv4.hpp"

namespace tamrinet::usernet::stack {

class virtualNetwork::impl : private tcpLinks {
 public:
  impl(networkHost& host, networkOptions options)
      : host_(host), options_(options), tcp_(host, *this, timers_, counters) {}

  void onGuestFrame(std::span<const std::uint8_t> frame, instant now);
  void onUdpFromHost(udpFlowId id, std::span<const std::uint8_t> payload, instant now);
  void onUdpFlowFailed(udpFlowId id);
  void onTcpConnected(tcpConnectionId id, instant now);
  void onTcpConnectFailed(tcpConnectionId id, tcpConnectFailure failure, std::string_view cause,
                          instant now);
  void onTcpFromHost(tcpConnectionId id, std::span<const std::uint8_t> data, instant now);
  void onTcpHostEnded(tcpConnectionId id, instant now);
  void onTcpHostFailed(tcpConnectionId id, instant now);
  void onTcpWritable(tcpConnectionId id, instant now);
  void poll(instant now);
  void onResolved(lookupId id, const dnsLookupResult& result, instant now);
  void onTimer(instant now);
  std::optional<instant> nextDeadline() const;
  void onGuestDisconnected();
  std::size_t tcpConnections() const { return tcp_.size(); }

  // network_forwards.cpp
  std::optional<common::ipv4Address> guestAddress() const;
  std::optional<tcpConnectionId> openTcpToGuest(common::ipv4Address guest, std::uint16_t port,
                                                instant now);
  std::optional<udpFlowId> openUdpToGuest(common::ipv4Address guest, std::uint16_t port,
                                          instant now);
  void abortTcp(tcpConnectionId id, instant now);
  void closeUdpFlow(udpFlowId id);
  void setHostServicePorts(std::span<const std::uint16_t> ports) {
    hostServicePorts_ = std::set<std::uint16_t>(ports.begin(), ports.end());
  }

  networkCounters counters;

 private:
  // network_arp.cpp
  void onArp(const wire::ethernetFrame& frame, instant now);
  void sendArpRequest(common::ipv4Address target);

  // network_ipv4.cpp
  void onIpv4(std::span<const std::uint8_t> bytes, instant now);
  bool dropMartian(const wire::ipv4Packet& packet, instant now);
  void dispatch(const wire::ipv4Repr& header, std::span<const std::uint8_t> payload,
                instant now);
  // Sends a packet from the gateway side to the guest, resolving its hardware address first.
  void sendIpv4(outboundPacket packet, instant now);
  // Splits a packet to the MTU and sends the fragments.
  void transmit(wire::macAddress destination, const outboundPacket& packet);

  // network_icmp.cpp
  void onIcmp(const wire::ipv4Repr& header, std::span<const std::uint8_t> payload, instant now);

  // network_tcp.cpp
  void onTcp(const wire::ipv4Repr& header, std::span<const std::uint8_t> payload, instant now);
  // The deadline that the TCP connection armed in timers_ (timerKind::tcp, its id) has come.
  void onTcpTimer(tcpConnectionId id, instant now);
  // tcpLinks
  bool sendTcpSegment(const tcpFlowKey& key, const wire::tcpRepr& header,
                      std::span<const std::uint8_t> first, std::span<const std::uint8_t> second,
                      instant now) override;
  bool startDnsLookup(tcpConnectionId id, const tcpFlowKey& key, dnsQueryOutcome outcome,
                      instant now) override;

  // network_udp.cpp
  void onUdp(const wire::ipv4Repr& header, std::span<const std::uint8_t> payload, instant now);
  void onDhcp(const wire::ipv4Repr& header, std::uint16_t sourcePort,
              std::span<const std::uint8_t> payload, instant now);
  void onDnsQuery(const wire::ipv4Repr& header, std::uint16_t sourcePort,
                  std::span<const std::uint8_t> payload, instant now);
  void onUdpFlow(const wire::ipv4Repr& header, std::uint16_t sourcePort,
                 std::uint16_t destinationPort, std::span<const std::uint8_t> payload,
                 instant now);
  void sendUdp(common::ipv4Address source, std::uint16_t sourcePort,
               common::ipv4Address destination, std::uint16_t destinationPort,
               std::span<const std::uint8_t> payload, instant now);

  // network_forwards.cpp: a port of the gateway's own for a new connection or flow to
  // guest:port, one that no entry of the table uses with it.
  std::optional<std::uint16_t> gatewayPortFor(common::ipv4Address guest, std::uint16_t port,
                                              bool tcp);

  // Keeps the table's key in timers_ armed while the table holds a deadline, at or before its
  // earliest one. Called after every change to the table.
  void rearm(timerKind table);

  // Frames toward the guest are built in place, in a slot the host lends: beginFrame writes the
  // Ethernet header and gives the payload area (linkMtu bytes); sendFrame pads, passes the
  // switch and queues the frame. False: the frame was dropped (and counted).
  std::span<std::uint8_t> beginFrame(wire::macAddress destination, std::uint16_t etherType);
  bool sendFrame(std::size_t payloadLength);
  void echoToGuest(std::span<const std::uint8_t> bytes);

  networkHost& host_;
  const networkOptions options_;
  timerQueue timers_;  // every deadline of the network
  tcpStack tcp_;
  ethernetSwitch switch_;
  arpResolver arp_;
  ipv4Reassembler reassembler_;
  udpFlowTable udpFlows_;
  dnsLookupTable dnsLookups_;
  dhcpServer dhcp_;
  martianLimiter martian_;
  std::uint16_t nextIdentification_ = 0;
  std::uint16_t nextGatewayPort_ = 0;  // the offset of the next port to try, from 49152
  std::set<std::uint16_t> hostServicePorts_;  // of 10.77.0.1, given to the host by toHost forwards
  std::span<std::uint8_t> slot_;
  bool slotLent_ = false;
  std::array<std::uint8_t, maximumFrame> scratch_{};
};

}  // namespace tamrinet::usernet::stack
