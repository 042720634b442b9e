// ARP for IPv4 over Ethernet (RFC 826). Only hardware type 1 / protocol type 0x0800 with 6- and
// 4-byte addresses is understood; anything else is refused as unsupported by the view. Trailing
// bytes (Ethernet padding) after the 28-byte packet are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/ipv4_address.hpp"
#include "wire/checked.hpp"
#include "wire/ethernet.hpp"

namespace tamrinet::wire {

namespace arpOperation {
inline constexpr std::uint16_t request = 1;
inline constexpr std::uint16_t reply = 2;
}  // namespace arpOperation

inline constexpr std::size_t arpPacketLength = 28;

// RFC 826 ar$hrd, ar$pro, ar$hln, ar$pln, ar$op, ar$sha, ar$spa, ar$tha, ar$tpa, for Ethernet
// and IPv4 addresses.
namespace arpOffset {
inline constexpr std::size_t hardwareType = 0;
inline constexpr std::size_t protocolType = 2;
inline constexpr std::size_t hardwareLength = 4;
inline constexpr std::size_t protocolLength = 5;
inline constexpr std::size_t operation = 6;
inline constexpr std::size_t senderHardware = 8;
inline constexpr std::size_t senderProtocol = 14;
inline constexpr std::size_t targetHardware = 18;
inline constexpr std::size_t targetProtocol = 24;
}  // namespace arpOffset

class arpPacket {
 public:
  static checked<arpPacket> check(std::span<const std::uint8_t> bytes);
  // Only the 28 bytes are checked: the hardware and protocol types and lengths are taken as
  // given and the fields read at the Ethernet/IPv4 offsets, for a responder that answers on the
  // operation and target address alone.
  static checked<arpPacket> checkLenient(std::span<const std::uint8_t> bytes);

  std::uint16_t operation() const;
  macAddress senderHardware() const {
    return macAddress::fromBytes(bytes_.subspan(arpOffset::senderHardware, macAddress::length));
  }
  common::ipv4Address senderProtocol() const;
  macAddress targetHardware() const {
    return macAddress::fromBytes(bytes_.subspan(arpOffset::targetHardware, macAddress::length));
  }
  common::ipv4Address targetProtocol() const;

 private:
  explicit arpPacket(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::span<const std::uint8_t> bytes_;
};

struct arpRepr {
  std::uint16_t operation = arpOperation::request;
  macAddress senderHardware;
  common::ipv4Address senderProtocol;
  macAddress targetHardware;
  common::ipv4Address targetProtocol;

  static constexpr std::size_t length = arpPacketLength;
  static arpRepr parse(const arpPacket& packet);
  // out must hold at least 28 bytes.
  void emit(std::span<std::uint8_t> out) const;
};

}  // namespace tamrinet::wire
