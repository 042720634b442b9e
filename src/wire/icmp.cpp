#include "wire/icmp.hpp"

#include <algorithm>

#include "wire/bytes.hpp"
#include "wire/checksum.hpp"

namespace tamrinet::wire {

checked<icmpPacket> icmpPacket::check(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < icmpHeaderLength) return refused(malformed::truncated);
  return icmpPacket(bytes);
}

std::uint16_t icmpPacket::checksum() const { return readU16(bytes_, icmpOffset::checksum); }
std::uint16_t icmpPacket::identifier() const { return readU16(bytes_, icmpOffset::identifier); }
std::uint16_t icmpPacket::sequence() const { return readU16(bytes_, icmpOffset::sequence); }

bool icmpPacket::checksumValid() const { return internetChecksum(bytes_) == 0; }

std::optional<icmpEchoRepr> icmpEchoRepr::parse(const icmpPacket& packet) {
  if (packet.type() != icmpType::echoRequest && packet.type() != icmpType::echoReply)
    return std::nullopt;
  return icmpEchoRepr{packet.type(), packet.code(), packet.identifier(), packet.sequence(),
                      packet.data()};
}

void icmpEchoRepr::emit(std::span<std::uint8_t> out) const {
  out[icmpOffset::type] = type;
  out[icmpOffset::code] = code;
  writeU16(out, icmpOffset::checksum, 0);
  writeU16(out, icmpOffset::identifier, identifier);
  writeU16(out, icmpOffset::sequence, sequence);
  std::copy(data.begin(), data.end(), out.begin() + icmpHeaderLength);
  writeU16(out, icmpOffset::checksum, internetChecksum(out.first(length())));
}

}  // namespace tamrinet::wire
