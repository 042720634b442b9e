// Ethernet II framing (IEEE 802.3 type field). A frame here is what the guest's card sends and
// receives: destination, source, type, payload, without preamble or frame check sequence. The
// view accepts any frame of at least 14 bytes; what to do with the type is the stack's concern.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "wire/checked.hpp"

namespace tamrinet::wire {

class macAddress {
 public:
  static constexpr std::size_t length = 6;

  constexpr macAddress() = default;
  constexpr explicit macAddress(std::array<std::uint8_t, length> bytes) : bytes_(bytes) {}
  constexpr macAddress(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                       std::uint8_t e, std::uint8_t f)
      : bytes_{a, b, c, d, e, f} {}
  // Takes macAddress({0x52, ...}), which the two above would take equally well: a braced list
  // in parentheses is how an address is written inside a macro's arguments.
  constexpr explicit macAddress(const std::uint8_t (&bytes)[length])
      : bytes_{bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5]} {}
  // bytes must hold at least 6 bytes.
  static macAddress fromBytes(std::span<const std::uint8_t> bytes);
  static constexpr macAddress broadcast() {
    return macAddress({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  }

  constexpr const std::array<std::uint8_t, length>& bytes() const { return bytes_; }
  constexpr auto begin() const { return bytes_.begin(); }
  constexpr auto end() const { return bytes_.end(); }
  constexpr bool isBroadcast() const { return *this == broadcast(); }
  // The group bit (IEEE 802 individual/group): broadcast is a multicast address too.
  constexpr bool isMulticast() const { return (bytes_[0] & 0x01) != 0; }
  constexpr bool isUnicast() const { return !isMulticast(); }
  constexpr bool isZero() const { return *this == macAddress(); }
  void copyTo(std::span<std::uint8_t> out) const;
  std::string toString() const;  // "52:54:00:12:34:56"

  friend constexpr bool operator==(const macAddress&, const macAddress&) = default;
  friend constexpr auto operator<=>(const macAddress&, const macAddress&) = default;

 private:
  std::array<std::uint8_t, length> bytes_{};
};

namespace etherType {
inline constexpr std::uint16_t ipv4 = 0x0800;
inline constexpr std::uint16_t arp = 0x0806;
inline constexpr std::uint16_t vlan = 0x8100;  // IEEE 802.1Q tag
inline constexpr std::uint16_t ipv6 = 0x86DD;
}  // namespace etherType

inline constexpr std::size_t ethernetHeaderLength = 14;

namespace ethernetOffset {
inline constexpr std::size_t destination = 0;
inline constexpr std::size_t source = 6;
inline constexpr std::size_t etherType = 12;
}  // namespace ethernetOffset
// 60 bytes without the frame check sequence: shorter frames are padded (IEEE 802.3 minimum).
inline constexpr std::size_t ethernetMinimumFrame = 60;

class ethernetFrame {
 public:
  static checked<ethernetFrame> check(std::span<const std::uint8_t> bytes);

  macAddress destination() const {
    return macAddress::fromBytes(bytes_.subspan(ethernetOffset::destination, macAddress::length));
  }
  macAddress source() const {
    return macAddress::fromBytes(bytes_.subspan(ethernetOffset::source, macAddress::length));
  }
  std::uint16_t etherType() const;
  std::span<const std::uint8_t> payload() const { return bytes_.subspan(ethernetHeaderLength); }
  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  explicit ethernetFrame(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::span<const std::uint8_t> bytes_;
};

struct ethernetRepr {
  macAddress destination;
  macAddress source;
  std::uint16_t etherType = 0;

  static constexpr std::size_t length = ethernetHeaderLength;
  static ethernetRepr parse(const ethernetFrame& frame);
  // out must hold at least 14 bytes; writes the header only.
  void emit(std::span<std::uint8_t> out) const;
};

}  // namespace tamrinet::wire
