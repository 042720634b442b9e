#include "wire/ipv4.hpp"

#include "wire/bytes.hpp"
#include "wire/checksum.hpp"

namespace tamrinet::wire {

checked<ipv4Packet> ipv4Packet::check(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < ipv4MinimumHeader) return refused(malformed::truncated);
  const std::uint8_t versionAndHeaderLength = bytes[ipv4Offset::versionAndHeaderLength];
  if ((versionAndHeaderLength >> 4) != 4) return refused(malformed::badVersion);
  std::size_t headerLength = std::size_t{versionAndHeaderLength & 0x0Fu} * 4;
  if (headerLength < ipv4MinimumHeader || headerLength > bytes.size())
    return refused(malformed::badHeaderLength);
  std::size_t total = readU16(bytes, ipv4Offset::totalLength);
  if (total < headerLength || total > bytes.size()) return refused(malformed::badLength);
  return ipv4Packet(bytes.first(total));
}

std::uint16_t ipv4Packet::identification() const {
  return readU16(bytes_, ipv4Offset::identification);
}

std::uint16_t ipv4Packet::flagsAndFragmentOffset() const {
  return readU16(bytes_, ipv4Offset::flagsAndFragmentOffset);
}

std::size_t ipv4Packet::fragmentOffset() const {
  return (std::size_t{flagsAndFragmentOffset()} & ipv4Fragment::offsetMask) * 8;
}

common::ipv4Address ipv4Packet::source() const {
  return common::ipv4Address(readU32(bytes_, ipv4Offset::source));
}

common::ipv4Address ipv4Packet::destination() const {
  return common::ipv4Address(readU32(bytes_, ipv4Offset::destination));
}

checked<ipv4Header> ipv4Header::check(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < ipv4MinimumHeader) return refused(malformed::truncated);
  return ipv4Header(bytes);
}

common::ipv4Address ipv4Header::source() const {
  return common::ipv4Address(readU32(bytes_, ipv4Offset::source));
}

common::ipv4Address ipv4Header::destination() const {
  return common::ipv4Address(readU32(bytes_, ipv4Offset::destination));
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
  out[ipv4Offset::versionAndHeaderLength] = 0x45;  // version 4, IHL 5: no options
  out[ipv4Offset::typeOfService] = 0;
  writeU16(out, ipv4Offset::totalLength, static_cast<std::uint16_t>(totalLength()));
  writeU16(out, ipv4Offset::identification, identification);
  auto flagsAndOffset = static_cast<std::uint16_t>((fragmentOffset / 8) & ipv4Fragment::offsetMask);
  if (dontFragment) flagsAndOffset |= ipv4Fragment::dontFragment;
  if (moreFragments) flagsAndOffset |= ipv4Fragment::moreFragments;
  writeU16(out, ipv4Offset::flagsAndFragmentOffset, flagsAndOffset);
  out[ipv4Offset::ttl] = ttl;
  out[ipv4Offset::protocol] = protocol;
  writeU16(out, ipv4Offset::checksum, 0);
  writeU32(out, ipv4Offset::source, source.value());
  writeU32(out, ipv4Offset::destination, destination.value());
  writeU16(out, ipv4Offset::checksum, internetChecksum(out.first(headerLength)));
}

}  // namespace tamrinet::wire
