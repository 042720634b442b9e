// ARP at the gateway (RFC 826): answer for 10.77.0.1, learn the guest's addresses, ask for them.
#include "usernet/stack/network_impl.hpp"
#include "wire/arp.hpp"

namespace tamrinet::usernet::stack {
namespace {

// Addresses worth an entry: a real host's, not a probe's 0.0.0.0 (RFC 5227 section 2.1.1), not
// a broadcast or group address, and never a claim on the gateway's own address.
bool learnable(const wire::arpRepr& arp) {
  auto ip = arp.senderProtocol;
  bool multicastIp = (ip.value() >> 28) == 0xE;
  return !ip.isUnspecified() && !ip.isBroadcast() && !multicastIp && ip != gatewayIP &&
         arp.senderHardware.isUnicast() && !arp.senderHardware.isZero();
}

}  // namespace

void virtualNetwork::impl::onArp(const wire::ethernetFrame& frame, instant now) {
  auto packet = wire::arpPacket::check(frame.payload());
  if (!packet) {
    ++counters.arpMalformed;
    return;
  }
  auto arp = wire::arpRepr::parse(*packet);
  if (arp.operation != wire::arpOperation::request && arp.operation != wire::arpOperation::reply) {
    ++counters.arpMalformed;
    return;
  }
  if (learnable(arp)) {
    auto released = arp_.learn(arp.senderProtocol, arp.senderHardware);
    rearm(timerKind::arp);
    for (const auto& waiting : released) transmit(arp.senderHardware, waiting);
  }
  if (arp.operation != wire::arpOperation::request || arp.targetProtocol != gatewayIP) return;

  // The reply goes to the frame's source, which the switch has just learned.
  auto out = beginFrame(frame.source(), wire::etherType::arp);
  wire::arpRepr{wire::arpOperation::reply, gatewayMAC, gatewayIP, arp.senderHardware,
                arp.senderProtocol}
      .emit(out);
  ++counters.arpRepliesSent;
  sendFrame(wire::arpRepr::length);
}

void virtualNetwork::impl::sendArpRequest(common::ipv4Address target) {
  auto out = beginFrame(wire::macAddress::broadcast(), wire::etherType::arp);
  wire::arpRepr{wire::arpOperation::request, gatewayMAC, gatewayIP, wire::macAddress(), target}
      .emit(out);
  ++counters.arpRequestsSent;
  sendFrame(wire::arpRepr::length);
}

}  // namespace tamrinet::usernet::stack
