#include "wire/ipv4.hpp"

#include "wire/bytes.hpp"
#include "wire/checksum.hpp"

namespace tamrinet::wire {

checked<ipv4Packet> ipv4Packet::check(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < ipv4MinimumHeader) return refused(malformed::truncated);
  if ((bytes[0] >> 4) != 4) return refused(malformed::badVersion);
  std::size_t headerLength = std::size_t{bytes[0] & 0x0Fu} * 4;
  if (headerLength < ipv4MinimumHeader || headerLength > bytes.size())
    return refused(malformed::badHeaderLength);
  std::size_t total = readU16(bytes, 2);
  if (total < headerLength || total > bytes.size()) return refused(malformed::badLength);
  return ipv4Packet(bytes.first(total));
}

std::uint16_t ipv4Packet::identification() const { return readU16(bytes_, 4); }

std::size_t ipv4Packet::fragmentOffset() const {
  return std::size_t{readU16(bytes_, 6) & 0x1FFFu} * 8;
}

common::ipv4Address ipv4Packet::source() const { return common::ipv4Address(readU32(bytes_, 12)); }

common::ipv4Address ipv4Packet::destination() const {
  return common::ipv4Address(readU32(bytes_, 16));
}

checked<ipv4Header> ipv4Header::check(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < ipv4MinimumHeader) return refused(malformed::truncated);
  return ipv4Header(bytes);
}

common::ipv4Address ipv4Header::source() const { return common::ipv4Address(readU32(bytes_, 12)); }

common::ipv4Address ipv4Header::destination() const {
  return common::ipv4Address(readU32(bytes_, 16));
}

checked<std::span<const std::uint8_t>> ipv4Header::payload() const {
  if (headerLength() < ipv4MinimumHeader || headerLength() > bytes_.size())
    return refused(malformed::badHeaderLength);
  return bytes_.subspan(headerLength());
}

ipv4Repr ipv4Repr::parse(const ipv4Packet& packet) {
  ipv4Repr repr;
  repr.source = packet.source();
  repr.destination = packet.destination();
  repr.protocol = packet.protocol();
  repr.ttl = packet.ttl();
  repr.identification = packet.identification();
  repr.dontFragment = packet.dontFragment();
  repr.moreFragments = packet.moreFragments();
  repr.fragmentOffset = packet.fragmentOffset();
  repr.payloadLength = packet.payload().size();
  return repr;
}

void ipv4Repr::emit(std::span<std::uint8_t> out) const {
  out[0] = 0x45;  // version 4, IHL 5: no options
  out[1] = 0;
  writeU16(out, 2, static_cast<std::uint16_t>(totalLength()));
  writeU16(out, 4, identification);
  std::uint16_t flagsAndOffset = static_cast<std::uint16_t>((fragmentOffset / 8) & 0x1FFF);
  if (dontFragment) flagsAndOffset |= 0x4000;
  if (moreFragments) flagsAndOffset |= 0x2000;
  writeU16(out, 6, flagsAndOffset);
  out[8] = ttl;
  out[9] = protocol;
  writeU16(out, 10, 0);
  writeU32(out, 12, source.value());
  writeU32(out, 16, destination.value());
  writeU16(out, 10, internetChecksum(out.first(headerLength)));
}

}  // namespace tamrinet::wire
