#include "wire/udp.hpp"

#include <algorithm>

#include "wire/bytes.hpp"
#include "wire/checksum.hpp"
#include "wire/ipv4.hpp"

namespace tamrinet::wire {

checked<udpPacket> udpPacket::check(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < udpHeaderLength) return refused(malformed::truncated);
  std::size_t length = readU16(bytes, udpOffset::length);
  if (length < udpHeaderLength || length > bytes.size()) return refused(malformed::badLength);
  return udpPacket(bytes.first(length));
}

checked<udpPacket> udpPacket::checkLenient(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < udpHeaderLength) return refused(malformed::truncated);
  return udpPacket(bytes);
}

std::uint16_t udpPacket::sourcePort() const { return readU16(bytes_, udpOffset::sourcePort); }
std::uint16_t udpPacket::destinationPort() const {
  return readU16(bytes_, udpOffset::destinationPort);
}
std::uint16_t udpPacket::checksum() const { return readU16(bytes_, udpOffset::checksum); }

bool udpPacket::checksumValid(common::ipv4Address source,
                              common::ipv4Address destination) const {
  if (checksum() == 0) return true;
  checksumAccumulator sum;
  sum.addPseudoHeader(source, destination, ipProtocol::udp, bytes_.size());
  sum.add(bytes_);
  return sum.finish() == 0;
}

udpRepr udpRepr::parse(const udpPacket& packet) {
  return {packet.sourcePort(), packet.destinationPort()};
}

void udpRepr::emitWithoutChecksum(std::span<std::uint8_t> out,
                                  std::span<const std::uint8_t> payload) const {
  writeU16(out, udpOffset::sourcePort, sourcePort);
  writeU16(out, udpOffset::destinationPort, destinationPort);
  writeU16(out, udpOffset::length, static_cast<std::uint16_t>(headerLength + payload.size()));
  writeU16(out, udpOffset::checksum, 0);
  std::copy(payload.begin(), payload.end(), out.begin() + headerLength);
}

void udpRepr::emit(std::span<std::uint8_t> out, common::ipv4Address source,
                   common::ipv4Address destination,
                   std::span<const std::uint8_t> payload) const {
  const std::size_t length = headerLength + payload.size();
  emitWithoutChecksum(out, payload);
  checksumAccumulator sum;
  sum.addPseudoHeader(source, destination, ipProtocol::udp, length);
  sum.add(out.first(length));
  std::uint16_t checksum = sum.finish();
  writeU16(out, udpOffset::checksum, checksum == 0 ? 0xFFFF : checksum);  // RFC 768: 0 means "none"
}

}  // namespace tamrinet::wire
