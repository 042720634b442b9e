/*
 * Assembles Ethernet, ARP, IPv4, UDP, ICMP, DHCP and DNS messages as byte vectors, and decodes the
 * first four of these. The builders nest from the inside out: a payload goes through udp, then
 * ipv4, then ethernet, as guestUdpFrame shows. The decoders go the other way, each one's payload
 * being the input of the next. Multi-byte numbers are written and read high byte first, and one
 * checksum routine serves builders and decoders alike.
 */
#include "usernet_frames.hpp"

#include <algorithm>

namespace tamrinet::testsupport {
namespace {

void put16(bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put32(bytes& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

void append(bytes& out, std::span<const std::uint8_t> data) {
  out.insert(out.end(), data.begin(), data.end());
}

// Does no bounds check; the decoders compare the size with their fixed header length before they
// read.
std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{get16(b, at)} << 16 | get16(b, at + 2);
}

// The result is 12 bytes, an even number, so data appended to it keeps its 16-bit word alignment
// in the checksum.
bytes pseudoHeader(ipv4Address source, ipv4Address destination, std::uint8_t protocol,
                   std::size_t length) {
  bytes p;
  put32(p, source.value());
  put32(p, destination.value());
  p.push_back(0);
  p.push_back(protocol);
  put16(p, static_cast<std::uint16_t>(length));
  return p;
}

}  // namespace

// Adds big-endian 16-bit words and folds the carry back after each one, so the sum stays within 16
// bits between steps. For FF FF 00 02 the sum goes 0xFFFF, 0x10001, folded to 0x0002, and the
// result is 0xFFFD. Data that includes its own correct checksum sums to 0xFFFF and gives 0.
std::uint16_t onesComplementChecksum(std::span<const std::uint8_t> data) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < data.size(); i += 2) {
    std::uint32_t word = std::uint32_t{data[i]} << 8;
    // An odd last byte counts as the high half of a word whose low half is zero.
    if (i + 1 < data.size()) word |= data[i + 1];
    sum += word;
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

// Adds the 14-byte header and nothing else: short payloads are not padded, and no frame check
// sequence follows.
bytes ethernet(mac destination, mac source, std::uint16_t type,
               std::span<const std::uint8_t> payload) {
  bytes out(destination.begin(), destination.end());
  out.insert(out.end(), source.begin(), source.end());
  put16(out, type);
  append(out, payload);
  return out;
}

// The fixed values, Ethernet with 6-byte addresses and IPv4 with 4-byte ones, are the same that
// decodeArp insists on. The result is 28 bytes.
bytes arp(std::uint16_t operation, mac senderMac, ipv4Address senderIp, mac targetMac,
          ipv4Address targetIp) {
  bytes out;
  put16(out, 1);
  put16(out, 0x0800);
  out.push_back(6);
  out.push_back(4);
  put16(out, operation);
  out.insert(out.end(), senderMac.begin(), senderMac.end());
  put32(out, senderIp.value());
  out.insert(out.end(), targetMac.begin(), targetMac.end());
  put32(out, targetIp.value());
  return out;
}

bytes ipv4(const ipv4Fields& f, std::span<const std::uint8_t> payload) {
  std::size_t headerLength = 20 + f.options.size();
  bytes out;
  // Version 4 in the upper half, the header length in words in the lower: 20 bytes give 0x45. The
  // division is exact only if the options are a multiple of 4 bytes.
  out.push_back(static_cast<std::uint8_t>(0x40 | (headerLength / 4)));
  out.push_back(0);
  put16(out, static_cast<std::uint16_t>(headerLength + payload.size()));
  put16(out, f.identification);
  // The field counts units of 8 bytes in its low 13 bits, so byte offset 1480 is stored as 185.
  // The two flags go into the bits above.
  std::uint16_t flags = static_cast<std::uint16_t>(f.fragmentOffset / 8);
  if (f.dontFragment) flags |= 0x4000;
  if (f.moreFragments) flags |= 0x2000;
  put16(out, flags);
  out.push_back(f.ttl);
  out.push_back(f.protocol);
  put16(out, 0);
  put32(out, f.source.value());
  put32(out, f.destination.value());
  append(out, f.options);
  // The IPv4 checksum covers the header alone, so it is taken before the payload is appended and
  // while its own field is zero.
  std::uint16_t sum = onesComplementChecksum(out);
  out[10] = static_cast<std::uint8_t>(sum >> 8);
  out[11] = static_cast<std::uint8_t>(sum);
  append(out, payload);
  return out;
}

// Splitting 3000 bytes by 1480 gives offsets 0, 1480 and 2960, the last with 40 bytes. The other
// fields are copied into every fragment, so all share one identification, which reassembly relies
// on. An empty payload gives no packets, and chunk must not be 0, or the offset would never
// advance.
std::vector<bytes> ipv4Fragments(const ipv4Fields& fields, std::span<const std::uint8_t> payload,
                                 std::size_t chunk) {
  std::vector<bytes> out;
  for (std::size_t offset = 0; offset < payload.size(); offset += chunk) {
    std::size_t n = std::min(chunk, payload.size() - offset);
    ipv4Fields f = fields;
    f.fragmentOffset = offset;
    // Overrides the caller's flag: set on all fragments but the last.
    f.moreFragments = offset + n < payload.size();
    out.push_back(ipv4(f, payload.subspan(offset, n)));
  }
  return out;
}

bytes udp(ipv4Address source, ipv4Address destination, std::uint16_t sourcePort,
          std::uint16_t destinationPort, std::span<const std::uint8_t> payload) {
  bytes out;
  put16(out, sourcePort);
  put16(out, destinationPort);
  put16(out, static_cast<std::uint16_t>(8 + payload.size()));
  put16(out, 0);
  append(out, payload);
  bytes summed = pseudoHeader(source, destination, 17, out.size());
  append(summed, out);
  std::uint16_t sum = onesComplementChecksum(summed);
  // A zero field means "no checksum" in UDP, so a computed 0 is sent as 0xFFFF, which is equal to
  // it in ones' complement and still verifies.
  if (sum == 0) sum = 0xFFFF;
  out[6] = static_cast<std::uint8_t>(sum >> 8);
  out[7] = static_cast<std::uint8_t>(sum);
  return out;
}

// The checksum covers the ICMP message alone, without a pseudo-header. The second byte, the code,
// is 0 for echo messages.
bytes icmpEcho(std::uint8_t type, std::uint16_t identifier, std::uint16_t sequence,
               std::span<const std::uint8_t> data) {
  bytes out{type, 0, 0, 0};
  put16(out, identifier);
  put16(out, sequence);
  append(out, data);
  std::uint16_t sum = onesComplementChecksum(out);
  out[2] = static_cast<std::uint8_t>(sum >> 8);
  out[3] = static_cast<std::uint8_t>(sum);
  return out;
}

bytes guestUdpFrame(ipv4Address source, std::uint16_t sourcePort, ipv4Address destination,
                    std::uint16_t destinationPort, std::span<const std::uint8_t> payload,
                    mac sourceMac) {
  ipv4Fields f;
  f.source = source;
  f.destination = destination;
  f.protocol = 17;
  return ethernet(gatewayMac, sourceMac, typeIpv4,
                  ipv4(f, udp(source, destination, sourcePort, destinationPort, payload)));
}

// A linear congruential generator with unsigned wraparound. Equal seeds give equal bytes, and a
// shorter pattern is a prefix of a longer one with the same seed.
bytes pattern(std::size_t n, std::uint8_t seed) {
  bytes out(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short periods, so a byte from higher up is
    // taken.
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return out;
}

bytes dhcpMessage(std::uint8_t messageType, mac clientMac, std::uint32_t transaction,
                  std::optional<ipv4Address> requestedAddress) {
  bytes out;
  out.push_back(1);  // BOOTREQUEST
  out.push_back(1);  // Ethernet
  out.push_back(6);
  out.push_back(0);
  put32(out, transaction);
  put16(out, 0);       // secs
  put16(out, 0x8000);  // broadcast flag
  out.resize(out.size() + 16, 0);  // ciaddr, yiaddr, siaddr, giaddr
  out.insert(out.end(), clientMac.begin(), clientMac.end());
  // Brings the fixed part to 236 bytes, where the cookie must start. The hardware address field is
  // 16 bytes wide, 6 used and 10 of padding.
  out.resize(out.size() + 10 + 64 + 128, 0);  // chaddr padding, sname, file
  put32(out, 0x63825363);                     // magic cookie
  // Option 53 is the message type; option 50 below is the requested address, and 255 ends the
  // list.
  out.insert(out.end(), {53, 1, messageType});
  if (requestedAddress) {
    out.insert(out.end(), {50, 4});
    put32(out, requestedAddress->value());
  }
  out.push_back(255);
  return out;
}

bytes dnsQuery(std::uint16_t id, const std::string& name, std::uint16_t type) {
  bytes out;
  put16(out, id);
  put16(out, 0x0100);  // standard query, recursion desired
  put16(out, 1);
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  std::size_t start = 0;
  // Writes each label behind its length: "a.bc" becomes 1 a 2 b c, and the zero after the loop
  // ends the name. The name must be nonempty and have no trailing dot, since an empty label would
  // write an extra zero.
  while (start <= name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    out.push_back(static_cast<std::uint8_t>(dot - start));
    out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
               name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  out.push_back(0);
  put16(out, type);
  put16(out, 1);  // IN
  return out;
}

std::optional<decodedEthernet> decodeEthernet(std::span<const std::uint8_t> frame) {
  if (frame.size() < 14) return std::nullopt;
  decodedEthernet d;
  std::copy_n(frame.begin(), 6, d.destination.begin());
  std::copy_n(frame.begin() + 6, 6, d.source.begin());
  d.type = get16(frame, 12);
  d.payload.assign(frame.begin() + 14, frame.end());
  return d;
}

std::optional<decodedArp> decodeArp(std::span<const std::uint8_t> p) {
  // Longer input is accepted, because short Ethernet frames arrive with padding behind the 28
  // bytes.
  if (p.size() < 28 || get16(p, 0) != 1 || get16(p, 2) != 0x0800 || p[4] != 6 || p[5] != 4)
    return std::nullopt;
  decodedArp d;
  d.operation = get16(p, 6);
  std::copy_n(p.begin() + 8, 6, d.senderMac.begin());
  d.senderIp = ipv4Address(get32(p, 14));
  std::copy_n(p.begin() + 18, 6, d.targetMac.begin());
  d.targetIp = ipv4Address(get32(p, 24));
  return d;
}

std::optional<decodedIpv4> decodeIpv4(std::span<const std::uint8_t> p) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return std::nullopt;
  std::size_t headerLength = std::size_t{p[0] & 0x0Fu} * 4;
  std::size_t total = get16(p, 2);
  // The total length may be less than what was given, as with frame padding; the payload below
  // stops at it.
  if (headerLength < 20 || total < headerLength || total > p.size()) return std::nullopt;
  decodedIpv4 d;
  d.identification = get16(p, 4);
  std::uint16_t flags = get16(p, 6);
  d.dontFragment = flags & 0x4000;
  d.moreFragments = flags & 0x2000;
  d.fragmentOffset = std::size_t{flags & 0x1FFFu} * 8;
  d.ttl = p[8];
  d.protocol = p[9];
  d.source = ipv4Address(get32(p, 12));
  d.destination = ipv4Address(get32(p, 16));
  d.headerChecksumValid = onesComplementChecksum(p.first(headerLength)) == 0;
  d.payload.assign(p.begin() + static_cast<std::ptrdiff_t>(headerLength),
                   p.begin() + static_cast<std::ptrdiff_t>(total));
  return d;
}

std::optional<decodedUdp> decodeUdp(ipv4Address source, ipv4Address destination,
                                    std::span<const std::uint8_t> datagram) {
  if (datagram.size() < 8) return std::nullopt;
  std::size_t length = get16(datagram, 4);
  if (length < 8 || length > datagram.size()) return std::nullopt;
  decodedUdp d;
  d.sourcePort = get16(datagram, 0);
  d.destinationPort = get16(datagram, 2);
  bytes summed = pseudoHeader(source, destination, 17, length);
  append(summed, datagram.first(length));
  // The sum runs over the datagram with its checksum field filled in, so a correct one gives 0.
  d.checksumValid = get16(datagram, 6) != 0 && onesComplementChecksum(summed) == 0;
  d.payload.assign(datagram.begin() + 8, datagram.begin() + static_cast<std::ptrdiff_t>(length));
  return d;
}

}  // namespace tamrinet::testsupport
