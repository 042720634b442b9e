#include "wire/arp.hpp"

#include "wire/bytes.hpp"

namespace tamrinet::wire {
namespace {

constexpr std::uint16_t hardwareEthernet = 1;  // RFC 826 ar$hrd
constexpr std::uint16_t protocolIpv4 = 0x0800;

}  // namespace

checked<arpPacket> arpPacket::check(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < arpPacketLength) return refused(malformed::truncated);
  if (readU16(bytes, 0) != hardwareEthernet || readU16(bytes, 2) != protocolIpv4 ||
      bytes[4] != macAddress::length || bytes[5] != 4)
    return refused(malformed::unsupported);
  return arpPacket(bytes.first(arpPacketLength));
}

checked<arpPacket> arpPacket::checkLenient(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < arpPacketLength) return refused(malformed::truncated);
  return arpPacket(bytes.first(arpPacketLength));
}

std::uint16_t arpPacket::operation() const { return readU16(bytes_, 6); }

common::ipv4Address arpPacket::senderProtocol() const {
  return common::ipv4Address(readU32(bytes_, 14));
}

common::ipv4Address arpPacket::targetProtocol() const {
  return common::ipv4Address(readU32(bytes_, 24));
}

arpRepr arpRepr::parse(const arpPacket& packet) {
  return {packet.operation(), packet.senderHardware(), packet.senderProtocol(),
          packet.targetHardware(), packet.targetProtocol()};
}

void arpRepr::emit(std::span<std::uint8_t> out) const {
  writeU16(out, 0, hardwareEthernet);
  writeU16(out, 2, protocolIpv4);
  out[4] = macAddress::length;
  out[5] = 4;
  writeU16(out, 6, operation);
  senderHardware.copyTo(out.subspan(8, 6));
  writeU32(out, 14, senderProtocol.value());
  targetHardware.copyTo(out.subspan(18, 6));
  writeU32(out, 24, targetProtocol.value());
}

}  // namespace tamrinet::wire
