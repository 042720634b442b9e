// The responder reads through the wire layer's lenient views: it answers on the few fields its
// layouts name and takes every other field of the guest's frame as given (the IPv4 version and
// total length, the UDP length, the ARP address kinds, the BOOTP op and hlen).
#include "native/arp_dhcp_responder.hpp"

#include <utility>

#include "wire/arp.hpp"
#include "wire/checksum.hpp"
#include "wire/dhcp.hpp"
#include "wire/ipv4.hpp"
#include "wire/udp.hpp"

namespace tamrinet::native {
namespace {

constexpr std::size_t arpFrameLength = wire::ethernetHeaderLength + wire::arpPacketLength;
constexpr std::uint16_t bootpServerPort = 67;
constexpr std::uint16_t bootpClientPort = 68;
constexpr common::ipv4Address subnetMask{255, 255, 255, 0};
constexpr std::uint32_t leaseSeconds = 86400;
constexpr common::ipv4Address limitedBroadcast{255, 255, 255, 255};

// The message type the options announce: a later option 53 overrides an earlier one, and one of
// any length but 1 is passed over.
std::optional<std::uint8_t> messageType(const wire::dhcpMessageView& message) {
  std::optional<std::uint8_t> type;
  message.forEachOption([&](std::uint8_t code, std::span<const std::uint8_t> value) {
    if (code == wire::dhcpOption::messageType && value.size() == 1) type = value[0];
  });
  return type;
}

frameBytes dhcpReplyMessage(const wire::dhcpFixedHeader& request, std::uint8_t replyType) {
  wire::dhcpFixedHeader reply;
  reply.op = wire::bootReply;
  reply.htype = 1;  // Ethernet
  reply.hlen = static_cast<std::uint8_t>(macAddress::length);
  reply.xid = request.xid;
  reply.flags = request.flags;
  reply.yiaddr = guestIP;
  reply.siaddr = gatewayIP;
  reply.chaddr = request.chaddr;
  wire::dhcpMessageWriter writer(reply);
  writer.option(wire::dhcpOption::messageType, replyType);
  writer.option(wire::dhcpOption::serverIdentifier, gatewayIP);
  writer.option(wire::dhcpOption::subnetMask, subnetMask);
  writer.option(wire::dhcpOption::router, gatewayIP);
  writer.option(wire::dhcpOption::domainNameServer, guestDNS);
  writer.option(wire::dhcpOption::leaseTime, leaseSeconds);
  return std::move(writer).finish(0);  // not padded to BOOTP's 300 bytes
}

}  // namespace

std::optional<frameBytes> arpResponse(std::span<const std::uint8_t> frame) {
  const auto ethernet = wire::ethernetFrame::check(frame);
  if (!ethernet) return std::nullopt;
  const auto request = wire::arpPacket::checkLenient(ethernet->payload());
  if (!request || request->operation() != wire::arpOperation::request ||
      request->targetProtocol() != gatewayIP) {
    return std::nullopt;
  }
  frameBytes reply(arpFrameLength, 0);
  wire::ethernetRepr{ethernet->source(), gatewayMAC, wire::etherType::arp}.emit(reply);
  wire::arpRepr{wire::arpOperation::reply, gatewayMAC, gatewayIP, request->senderHardware(),
                request->senderProtocol()}
      .emit(std::span(reply).subspan(wire::ethernetHeaderLength));
  return reply;
}

std::optional<frameBytes> dhcpResponse(std::span<const std::uint8_t> frame,
                                       const macAddress& guestMAC) {
  const auto ethernet = wire::ethernetFrame::check(frame);
  if (!ethernet) return std::nullopt;
  const auto ip = wire::ipv4Header::check(ethernet->payload());
  if (!ip || ip->protocol() != wire::ipProtocol::udp) return std::nullopt;
  const auto ipPayload = ip->payload();
  if (!ipPayload) return std::nullopt;
  const auto udp = wire::udpPacket::checkLenient(*ipPayload);
  if (!udp || udp->sourcePort() != bootpClientPort || udp->destinationPort() != bootpServerPort) {
    return std::nullopt;
  }
  const auto request = wire::dhcpMessageView::parseLenient(udp->payload());
  if (!request) return std::nullopt;
  std::uint8_t reply = 0;
  switch (messageType(*request).value_or(0)) {
    case wire::dhcpMessageType::discover: reply = wire::dhcpMessageType::offer; break;
    case wire::dhcpMessageType::request: reply = wire::dhcpMessageType::ack; break;
    default: return std::nullopt;
  }
  return buildIPv4UDPFrame(bootpServerPort, bootpClientPort,
                           dhcpReplyMessage(request->header(), reply), guestMAC, gatewayMAC,
                           gatewayIP, limitedBroadcast);
}

frameBytes buildIPv4UDPFrame(std::uint16_t sourcePort, std::uint16_t destinationPort,
                             std::span<const std::uint8_t> payload, const macAddress& destinationMAC,
                             const macAddress& sourceMAC, const ipv4Address& sourceIP,
                             const ipv4Address& destinationIP) {
  constexpr std::size_t headers =
      wire::ethernetHeaderLength + wire::ipv4Repr::headerLength + wire::udpHeaderLength;
  frameBytes f(headers + payload.size(), 0);
  const std::span<std::uint8_t> out(f);
  wire::ethernetRepr{destinationMAC, sourceMAC, wire::etherType::ipv4}.emit(out);
  wire::ipv4Repr ip;
  ip.source = sourceIP;
  ip.destination = destinationIP;
  ip.protocol = wire::ipProtocol::udp;
  ip.ttl = 64;
  ip.identification = 1;
  ip.dontFragment = true;
  ip.payloadLength = wire::udpHeaderLength + payload.size();
  const auto packet = out.subspan(wire::ethernetHeaderLength);
  ip.emit(packet);
  wire::udpRepr{sourcePort, destinationPort}.emitWithoutChecksum(
      packet.subspan(wire::ipv4Repr::headerLength), payload);
  return f;
}

std::uint16_t ipv4Checksum(std::span<const std::uint8_t> header) {
  return wire::internetChecksum(header);
}

}  // namespace tamrinet::native
