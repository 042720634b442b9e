#include "native/arp_dhcp_responder.hpp"

#include <algorithm>

namespace tamrinet::native {
namespace {

constexpr std::size_t arpFrameLength = 42;
constexpr std::uint16_t arpRequest = 1;
constexpr std::size_t shortestDhcpFrame = 282;  // Ethernet, minimal IPv4 and UDP, BOOTP's 240
constexpr std::size_t udpAndBootpFixed = 8 + 240;
constexpr std::uint8_t udpProtocol = 17;
constexpr std::uint16_t bootpServerPort = 67;
constexpr std::uint16_t bootpClientPort = 68;
constexpr std::size_t magicCookieAt = 236;
constexpr std::size_t optionsAt = 240;
constexpr std::uint8_t magicCookie[4] = {0x63, 0x82, 0x53, 0x63};
constexpr std::size_t replyLength = 274;
constexpr ipv4Bytes broadcastIP{255, 255, 255, 255};

enum : std::uint8_t {
  optionPad = 0,
  optionEnd = 255,
  optionMessageType = 53,
  dhcpDiscover = 1,
  dhcpOffer = 2,
  dhcpRequest = 3,
  dhcpAck = 5,
};

std::uint16_t readU16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

void writeU16(frameBytes& out, std::size_t at, std::uint16_t value) {
  out[at] = static_cast<std::uint8_t>(value >> 8);
  out[at + 1] = static_cast<std::uint8_t>(value);
}

template <class Bytes>
void put(frameBytes& out, std::size_t at, const Bytes& bytes) {
  std::copy(std::begin(bytes), std::end(bytes), out.begin() + static_cast<std::ptrdiff_t>(at));
}

// The message type the options announce (the last well-formed option 53 wins), or 0. A truncated
// option ends the scan; what was found before it counts.
std::uint8_t messageType(std::span<const std::uint8_t> message) {
  std::uint8_t type = 0;
  std::size_t at = optionsAt;
  const std::size_t end = message.size();
  while (at < end) {
    const std::uint8_t code = message[at];
    if (code == optionEnd) break;
    if (code == optionPad) {
      ++at;
      continue;
    }
    if (at + 1 >= end) break;
    const std::size_t length = message[at + 1];
    if (at + 2 + length > end) break;
    if (code == optionMessageType && length == 1) type = message[at + 2];
    at += 2 + length;
  }
  return type;
}

frameBytes dhcpReplyMessage(std::span<const std::uint8_t> request, std::uint8_t replyType) {
  frameBytes m(replyLength, 0);
  m[0] = 2;  // BOOTREPLY
  m[1] = 1;  // Ethernet
  m[2] = 6;
  std::copy_n(request.begin() + 4, 4, m.begin() + 4);    // xid
  std::copy_n(request.begin() + 10, 2, m.begin() + 10);  // flags
  put(m, 16, guestIP);                                   // yiaddr
  put(m, 20, gatewayIP);                                 // siaddr
  std::copy_n(request.begin() + 28, 16, m.begin() + 28);  // chaddr
  put(m, magicCookieAt, magicCookie);
  std::size_t at = optionsAt;
  auto option = [&](std::uint8_t code, std::span<const std::uint8_t> value) {
    m[at++] = code;
    m[at++] = static_cast<std::uint8_t>(value.size());
    std::copy(value.begin(), value.end(), m.begin() + static_cast<std::ptrdiff_t>(at));
    at += value.size();
  };
  const std::uint8_t type[1] = {replyType};
  const std::uint8_t mask[4] = {255, 255, 255, 0};
  const std::uint8_t leaseSeconds[4] = {0x00, 0x01, 0x51, 0x80};  // 86400
  option(optionMessageType, type);
  option(54, gatewayIP);  // server identifier
  option(1, mask);
  option(3, gatewayIP);  // router
  option(6, guestDNS);
  option(51, leaseSeconds);
  m[at] = optionEnd;
  return m;
}

}  // namespace

std::optional<frameBytes> arpResponse(std::span<const std::uint8_t> frame) {
  if (frame.size() < arpFrameLength) return std::nullopt;
  if (readU16(frame, 20) != arpRequest) return std::nullopt;
  if (!std::equal(gatewayIP.begin(), gatewayIP.end(), frame.begin() + 38)) return std::nullopt;
  frameBytes reply(arpFrameLength, 0);
  std::copy_n(frame.begin() + 6, 6, reply.begin());  // to the request's sender
  put(reply, 6, gatewayMAC);
  reply[12] = 0x08;
  reply[13] = 0x06;
  reply[15] = 0x01;  // Ethernet
  reply[16] = 0x08;  // IPv4
  reply[18] = 6;
  reply[19] = 4;
  reply[21] = 2;  // reply
  put(reply, 22, gatewayMAC);
  put(reply, 28, gatewayIP);
  std::copy_n(frame.begin() + 22, 6, reply.begin() + 32);
  std::copy_n(frame.begin() + 28, 4, reply.begin() + 38);
  return reply;
}

std::optional<frameBytes> dhcpResponse(std::span<const std::uint8_t> frame,
                                       const macAddress& guestMAC) {
  if (frame.size() < shortestDhcpFrame) return std::nullopt;
  if (frame[23] != udpProtocol) return std::nullopt;
  const std::size_t h = static_cast<std::size_t>(frame[14] & 0x0F) * 4;
  if (h < 20 || frame.size() < 14 + h + udpAndBootpFixed) return std::nullopt;
  const std::size_t udp = 14 + h;
  if (readU16(frame, udp) != bootpClientPort || readU16(frame, udp + 2) != bootpServerPort) {
    return std::nullopt;
  }
  const auto message = frame.subspan(udp + 8);
  if (!std::equal(std::begin(magicCookie), std::end(magicCookie), message.begin() + magicCookieAt)) {
    return std::nullopt;
  }
  std::uint8_t reply = 0;
  switch (messageType(message)) {
    case dhcpDiscover: reply = dhcpOffer; break;
    case dhcpRequest: reply = dhcpAck; break;
    default: return std::nullopt;
  }
  return buildIPv4UDPFrame(bootpServerPort, bootpClientPort, dhcpReplyMessage(message, reply),
                           guestMAC, gatewayMAC, gatewayIP, broadcastIP);
}

frameBytes buildIPv4UDPFrame(std::uint16_t sourcePort, std::uint16_t destinationPort,
                             std::span<const std::uint8_t> payload, const macAddress& destinationMAC,
                             const macAddress& sourceMAC, const ipv4Bytes& sourceIP,
                             const ipv4Bytes& destinationIP) {
  const std::size_t n = payload.size();
  frameBytes f(n + 42, 0);
  put(f, 0, destinationMAC);
  put(f, 6, sourceMAC);
  f[12] = 0x08;
  f[14] = 0x45;
  writeU16(f, 16, static_cast<std::uint16_t>(n + 28));
  writeU16(f, 18, 1);        // identification
  writeU16(f, 20, 0x4000);   // don't fragment
  f[22] = 64;
  f[23] = udpProtocol;
  put(f, 26, sourceIP);
  put(f, 30, destinationIP);
  writeU16(f, 24, ipv4Checksum(std::span<const std::uint8_t>(f).subspan(14, 20)));
  writeU16(f, 34, sourcePort);
  writeU16(f, 36, destinationPort);
  writeU16(f, 38, static_cast<std::uint16_t>(n + 8));
  std::copy(payload.begin(), payload.end(), f.begin() + 42);
  return f;
}

std::uint16_t ipv4Checksum(std::span<const std::uint8_t> header) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < header.size(); i += 2) sum += readU16(header, i);
  if (header.size() % 2 != 0) sum += static_cast<std::uint32_t>(header.back()) << 8;
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

}  // namespace tamrinet::native
