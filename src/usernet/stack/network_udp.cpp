// UDP at the gateway. Port 67 of any address is the DHCP server, port 53 of 10.77.0.1 the DNS
// server; every other datagram is carried through a host socket of its flow, except those to
// 255.255.255.255, to link-local 169.254.0.0/16 (cloud metadata services live there), to
// 0.0.0.0/8, which a host socket would deliver to the host's own loopback services, and to the
// guest's own subnet (guest_subnet.hpp).
#include "usernet/stack/guest_subnet.hpp"
#include "usernet/stack/network_impl.hpp"
#include "wire/udp.hpp"

namespace tamrinet::usernet::stack {

void virtualNetwork::impl::onUdp(const wire::ipv4Repr& header,
                                 std::span<const std::uint8_t> payload, instant now) {
  auto packet = wire::udpPacket::check(payload);
  if (!packet) {
    ++counters.udpMalformed;
    return;
  }
  const std::uint16_t sourcePort = packet->sourcePort();
  const std::uint16_t destinationPort = packet->destinationPort();
  const common::ipv4Address destination = header.destination;
  const udpFlowKey key{header.source, sourcePort, destination, destinationPort};
  switch (classifyFlow(options_, wire::ipProtocol::udp, destination, destinationPort,
                       {.openedByHost = udpFlows_.has(key)})) {
    case flowDestination::gatewayService:
      if (destinationPort == dhcpServerPort) {
        onDhcp(header, sourcePort, packet->payload(), now);
      } else {
        onDnsQuery(header, sourcePort, packet->payload(), now);
      }
      return;
    case flowDestination::refused:
      ++counters.udpGuestSubnetRefused;
      return;
    case flowDestination::host:
      break;
  }
  if (destination.isBroadcast() || destination.isLinkLocal() || (destination.value() >> 24) == 0) {
    ++counters.udpRefusedDestination;
    return;
  }
  onUdpFlow(header, sourcePort, destinationPort, packet->payload(), now);
}

void virtualNetwork::impl::onDhcp(const wire::ipv4Repr& header, std::uint16_t sourcePort,
                                  std::span<const std::uint8_t> payload, instant now) {
  ++counters.dhcpRequests;
  dhcpOutcome outcome = dhcp_.onRequest(payload, header.source, sourcePort);
  if (outcome.errorLine) host_.diagnostic(diagnosticLevel::error, std::move(*outcome.errorLine));
  if (!outcome.reply) return;
  // A reply to 255.255.255.255 goes to the broadcast hardware address (sendIpv4); any other
  // goes through ARP like every packet for the guest.
  sendUdp(gatewayIP, dhcpServerPort, outcome.reply->destination,
          outcome.reply->destinationPort, outcome.reply->payload, now);
}

void virtualNetwork::impl::onDnsQuery(const wire::ipv4Repr& header, std::uint16_t sourcePort,
                                      std::span<const std::uint8_t> payload, instant now) {
  ++counters.dnsQueries;
  dnsQueryOutcome outcome = acceptDnsQuery(payload, dnsTransport::udp);
  if (outcome.response) {
    sendUdp(gatewayIP, dnsPort, header.source, sourcePort, *outcome.response, now);
    return;
  }
  if (!outcome.lookup) return;
  auto id = dnsLookups_.add(std::move(outcome.pending), dnsReplyTarget{header.source, sourcePort, std::nullopt},
                            now);
  if (id && !host_.resolve(*id, *outcome.lookup)) {
    dnsLookups_.take(*id);
    id.reset();
  }
  rearm(timerKind::dnsLookups);
  if (!id) ++counters.dnsLookupsDropped;
}

void virtualNetwork::impl::onResolved(lookupId id, const dnsLookupResult& result, instant now) {
  auto pending = dnsLookups_.take(id);
  rearm(timerKind::dnsLookups);
  if (!pending) {
    ++counters.dnsUnknownLookup;
    return;
  }
  auto response = answerDnsQuery(pending->query, result);
  if (pending->target.tcp) {
    tcp_.onDnsAnswer(*pending->target.tcp, response, now);
    return;
  }
  sendUdp(gatewayIP, dnsPort, pending->target.guestAddress, pending->target.guestPort, response,
          now);
}

void virtualNetwork::impl::onUdpFlow(const wire::ipv4Repr& header, std::uint16_t sourcePort,
                                     std::uint16_t destinationPort,
                                     std::span<const std::uint8_t> payload, instant now) {
  const udpFlowKey key{header.source, sourcePort, header.destination, destinationPort};
  auto flow = udpFlows_.open(key, now);
  rearm(timerKind::udpFlows);
  if (flow.evicted) {
    ++counters.udpFlowsEvicted;
    host_.udpClose(*flow.evicted);
  }
  if (flow.isNew) {
    ++counters.udpFlowsOpened;
    host_.udpOpen(flow.id, key);
  }
  host_.udpSend(flow.id, payload);
}

void virtualNetwork::impl::onUdpFromHost(udpFlowId id, std::span<const std::uint8_t> payload,
                                         instant now) {
  const udpFlowTable::flow* flow = udpFlows_.find(id);
  if (!flow || payload.size() > wire::maximumUdpPayload) {
    ++counters.udpFromHostUnknownFlow;
    return;
  }
  const udpFlowKey key = flow->key;
  udpFlows_.touch(id, now);
  rearm(timerKind::udpFlows);
  sendUdp(key.destinationAddress, key.destinationPort, key.guestAddress, key.guestPort, payload,
          now);
}

void virtualNetwork::impl::onUdpFlowFailed(udpFlowId id) {
  if (!udpFlows_.remove(id)) return;
  rearm(timerKind::udpFlows);
  ++counters.udpFlowsFailed;
  host_.udpClose(id);  // lets the host release whatever it still holds for the flow
}

void virtualNetwork::impl::sendUdp(common::ipv4Address source, std::uint16_t sourcePort,
                                   common::ipv4Address destination,
                                   std::uint16_t destinationPort,
                                   std::span<const std::uint8_t> payload, instant now) {
  outboundPacket packet{source, destination, wire::ipProtocol::udp,
                        std::vector<std::uint8_t>(wire::udpHeaderLength + payload.size())};
  wire::udpRepr{sourcePort, destinationPort}.emit(packet.payload, source, destination, payload);
  sendIpv4(std::move(packet), now);
}

}  // namespace tamrinet::usernet::stack
