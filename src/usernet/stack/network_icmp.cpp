// ICMP at the gateway: echo requests to 10.77.0.1 are answered (RFC 792, RFC 1122 section
// 3.2.2.6); nothing else is answered and ICMP is never carried to the host.
#include "usernet/stack/network_impl.hpp"
#include "wire/icmp.hpp"

namespace tamrinet::usernet::stack {

void virtualNetwork::impl::onIcmp(const wire::ipv4Repr& header,
                                  std::span<const std::uint8_t> payload, instant now) {
  auto packet = wire::icmpPacket::check(payload);
  if (!packet) {
    ++counters.icmpMalformed;
    return;
  }
  if (!packet->checksumValid()) {
    ++counters.icmpBadChecksum;
    return;
  }
  auto echo = wire::icmpEchoRepr::parse(*packet);
  if (!echo || echo->type != wire::icmpType::echoRequest || header.destination != gatewayIP) {
    ++counters.icmpIgnored;
    return;
  }
  // A reply needs a unicast address to go to (RFC 1122 section 3.2.1.3).
  bool multicastSource = (header.source.value() >> 28) == 0xE;
  if (header.source.isBroadcast() || multicastSource) {
    ++counters.icmpIgnored;
    return;
  }
  wire::icmpEchoRepr reply = *echo;
  reply.type = wire::icmpType::echoReply;
  reply.code = 0;
  outboundPacket out{gatewayIP, header.source, wire::ipProtocol::icmp,
                     std::vector<std::uint8_t>(reply.length())};
  reply.emit(out.payload);
  ++counters.icmpEchoReplies;
  sendIpv4(std::move(out), now);
}

}  // namespace tamrinet::usernet::stack
