#include "wire/icmp.hpp"

#include <algorithm>

#include "wire/bytes.hpp"
#include "wire/checksum.hpp"

namespace tamrinet::wire {

checked<icmpPacket> icmpPacket::check(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < icmpHeaderLength) return refused(malformed::truncated);
  return icmpPacket(bytes);
}

std::uint16_t icmpPacket::checksum() const { return readU16(bytes_, 2); }
std::uint16_t icmpPacket::identifier() const { return readU16(bytes_, 4); }
std::uint16_t icmpPacket::sequence() const { return readU16(bytes_, 6); }

bool icmpPacket::checksumValid() const { return internetChecksum(bytes_) == 0; }

std::optional<icmpEchoRepr> icmpEchoRepr::parse(const icmpPacket& packet) {
  if (packet.type() != icmpType::echoRequest && packet.type() != icmpType::echoReply)
    return std::nullopt;
  return icmpEchoRepr{packet.type(), packet.code(), packet.identifier(), packet.sequence(),
                      packet.data()};
}

void icmpEchoRepr::emit(std::span<std::uint8_t> out) const {
  out[0] = type;
  out[1] = code;
  writeU16(out, 2, 0);
  writeU16(out, 4, identifier);
  writeU16(out, 6, sequence);
  std::copy(data.begin(), data.end(), out.begin() + icmpHeaderLength);
  writeU16(out, 2, internetChecksum(out.first(length())));
}

}  // namespace tamrinet::wire
