// TCP from the guest, handed to the gateway's TCP (tcp_stack.hpp), and the two things it needs
// of the network: segments written straight into a frame for the guest, and resolver lookups
// for DNS over TCP.
#include "usernet/stack/guest_subnet.hpp"
#include "usernet/stack/network_impl.hpp"

namespace tamrinet::usernet::stack {

void virtualNetwork::impl::onTcp(const wire::ipv4Repr& header,
                                 std::span<const std::uint8_t> payload, instant now) {
  // A connection to the guest's own subnet, but for its services, is refused as a closed port
  // is: a reset for the SYN. (Any other segment finds no connection and is reset by the TCP,
  // which also drops segments to the subnet's broadcast address without an answer.)
  const common::ipv4Address subnetBroadcast(guestSubnet.address().value() | 0xFF);
  if (auto segment = wire::tcpPacket::check(payload);
      segment && header.destination != subnetBroadcast && segment->has(wire::tcpFlag::syn) &&
      !segment->has(wire::tcpFlag::ack) &&
      !segment->has(wire::tcpFlag::rst) &&
      classifyFlow(options_, wire::ipProtocol::tcp, header.destination,
                   segment->destinationPort(),
                   {.hostService = hostServicePorts_.contains(segment->destinationPort())}) ==
          flowDestination::refused) {
    ++counters.tcpGuestSubnetRefused;
    const tcpFlowKey key{header.source, segment->sourcePort(), header.destination,
                         segment->destinationPort()};
    wire::tcpRepr reset = replyHeader(key);
    reset.acknowledgment = (tcpSeq(segment->sequence()) + 1).value();
    reset.flags = wire::tcpFlag::rst | wire::tcpFlag::ack;
    sendTcpSegment(key, reset, {}, {}, now);
    return;
  }
  tcp_.onSegment(header, payload, now);
}

void virtualNetwork::impl::onTcpConnected(tcpConnectionId id, instant now) {
  tcp_.onConnected(id, now);
}
void virtualNetwork::impl::onTcpConnectFailed(tcpConnectionId id, tcpConnectFailure failure,
                                              std::string_view cause, instant now) {
  tcp_.onConnectFailed(id, failure, cause, now);
}
void virtualNetwork::impl::onTcpFromHost(tcpConnectionId id, std::span<const std::uint8_t> data,
                                         instant now) {
  tcp_.onFromHost(id, data, now);
}
void virtualNetwork::impl::onTcpHostEnded(tcpConnectionId id, instant now) {
  tcp_.onHostEnded(id, now);
}
void virtualNetwork::impl::onTcpHostFailed(tcpConnectionId id, instant now) {
  tcp_.onHostFailed(id, now);
}
void virtualNetwork::impl::onTcpWritable(tcpConnectionId id, instant now) {
  tcp_.onWritable(id, now);
}
void virtualNetwork::impl::poll(instant now) { tcp_.flush(now); }
void virtualNetwork::impl::onTcpTimer(tcpConnectionId id, instant now) { tcp_.onTimer(id, now); }

bool virtualNetwork::impl::sendTcpSegment(const tcpFlowKey& key, const wire::tcpRepr& tcp,
                                          std::span<const std::uint8_t> first,
                                          std::span<const std::uint8_t> second, instant now) {
  wire::ipv4Repr ip;
  ip.source = key.destinationAddress;
  ip.destination = key.guestAddress;
  ip.protocol = wire::ipProtocol::tcp;
  ip.ttl = defaultTtl;
  ip.dontFragment = true;  // segments are sized to the MTU
  ip.payloadLength = tcp.headerLength() + first.size() + second.size();
  auto hardware = arp_.lookup(key.guestAddress);
  if (!hardware) {
    // Rare (the guest's SYN came without its ARP): the packet waits for ARP like any other.
    outboundPacket packet{ip.source, ip.destination, wire::ipProtocol::tcp,
                          std::vector<std::uint8_t>(ip.payloadLength)};
    tcp.emit(packet.payload, ip.source, ip.destination, first, second);
    sendIpv4(std::move(packet), now);
    return true;
  }
  ip.identification = nextIdentification_++;
  auto out = beginFrame(*hardware, wire::etherType::ipv4);
  ip.emit(out);
  tcp.emit(out.subspan(wire::ipv4Repr::headerLength), ip.source, ip.destination, first, second);
  return sendFrame(ip.totalLength());
}

bool virtualNetwork::impl::startDnsLookup(tcpConnectionId id, const tcpFlowKey& key,
                                          dnsQueryOutcome outcome, instant now) {
  auto lookup =
      dnsLookups_.add(std::move(outcome.pending),
                      dnsReplyTarget{key.guestAddress, key.guestPort, id}, now);
  if (lookup && !host_.resolve(*lookup, *outcome.lookup)) {
    dnsLookups_.take(*lookup);
    lookup.reset();
  }
  rearm(timerKind::dnsLookups);
  if (!lookup) {
    ++counters.dnsLookupsDropped;
    return false;
  }
  return true;
}

}  // namespace tamrinet::usernet::stack
