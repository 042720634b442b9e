#include "wire/arp.hpp"

#include "wire/bytes.hpp"

namespace tamrinet::wire {
namespace {

constexpr std::uint16_t hardwareEthernet = 1;  // RFC 826 ar$hrd
constexpr std::uint16_t protocolIpv4 = 0x0800;
constexpr std::uint8_t ipv4AddressLength = 4;

}  // namespace

checked<arpPacket> arpPacket::check(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < arpPacketLength) return refused(malformed::truncated);
  if (readU16(bytes, arpOffset::hardwareType) != hardwareEthernet ||
      readU16(bytes, arpOffset::protocolType) != protocolIpv4 ||
      bytes[arpOffset::hardwareLength] != macAddress::length ||
      bytes[arpOffset::protocolLength] != ipv4AddressLength)
    return refused(malformed::unsupported);
  return arpPacket(bytes.first(arpPacketLength));
}

checked<arpPacket> arpPacket::checkLenient(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < arpPacketLength) return refused(malformed::truncated);
  return arpPacket(bytes.first(arpPacketLength));
}

std::uint16_t arpPacket::operation() const { return readU16(bytes_, arpOffset::operation); }

common::ipv4Address arpPacket::senderProtocol() const {
  return common::ipv4Address(readU32(bytes_, arpOffset::senderProtocol));
}

common::ipv4Address arpPacket::targetProtocol() const {
  return common::ipv4Address(readU32(bytes_, arpOffset::targetProtocol));
}

arpRepr arpRepr::parse(const arpPacket& packet) {
  return {packet.operation(), packet.senderHardware(), packet.senderProtocol(),
          packet.targetHardware(), packet.targetProtocol()};
}

void arpRepr::emit(std::span<std::uint8_t> out) const {
  writeU16(out, arpOffset::hardwareType, hardwareEthernet);
  writeU16(out, arpOffset::protocolType, protocolIpv4);
  out[arpOffset::hardwareLength] = macAddress::length;
  out[arpOffset::protocolLength] = ipv4AddressLength;
  writeU16(out, arpOffset::operation, operation);
  senderHardware.copyTo(out.subspan(arpOffset::senderHardware, macAddress::length));
  writeU32(out, arpOffset::senderProtocol, senderProtocol.value());
  targetHardware.copyTo(out.subspan(arpOffset::targetHardware, macAddress::length));
  writeU32(out, arpOffset::targetProtocol, targetProtocol.value());
}

}  // namespace tamrinet::wire
