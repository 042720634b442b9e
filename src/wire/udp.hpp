// UDP (RFC 768). The view trusts the length field only as far as the bytes go: a length below 8
// or past the end of the IP payload is refused; bytes after it are not part of the datagram.
// Received checksums are not verified (the gateway carries what the guest sends); emitted
// datagrams carry one, computed over the pseudo-header, with 0 sent as 0xFFFF, unless emitted
// explicitly without.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/ipv4_address.hpp"
#include "wire/checked.hpp"
#include "wire/ipv4.hpp"

namespace tamrinet::wire {

inline constexpr std::size_t udpHeaderLength = 8;

namespace udpOffset {
inline constexpr std::size_t sourcePort = 0;
inline constexpr std::size_t destinationPort = 2;
inline constexpr std::size_t length = 4;
inline constexpr std::size_t checksum = 6;
}  // namespace udpOffset
// The largest payload one IPv4 datagram can carry: 65535 - 20 - 8.
inline constexpr std::size_t maximumUdpPayload =
    ipv4MaximumTotal - ipv4MinimumHeader - udpHeaderLength;

class udpPacket {
 public:
  static checked<udpPacket> check(std::span<const std::uint8_t> bytes);
  // Only the 8 header bytes are checked: the length field is the sender's claim and the
  // datagram runs to the end of the bytes, for a reader that takes the guest's datagram as given.
  static checked<udpPacket> checkLenient(std::span<const std::uint8_t> bytes);

  std::uint16_t sourcePort() const;
  std::uint16_t destinationPort() const;
  std::size_t length() const { return bytes_.size(); }
  std::uint16_t checksum() const;
  std::span<const std::uint8_t> payload() const { return bytes_.subspan(udpHeaderLength); }
  std::span<const std::uint8_t> bytes() const { return bytes_; }
  // True when the checksum field is 0 (none sent) or matches.
  bool checksumValid(common::ipv4Address source, common::ipv4Address destination) const;

 private:
  explicit udpPacket(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::span<const std::uint8_t> bytes_;  // exactly length() bytes, at least 8
};

struct udpRepr {
  std::uint16_t sourcePort = 0;
  std::uint16_t destinationPort = 0;

  static constexpr std::size_t headerLength = udpHeaderLength;
  static udpRepr parse(const udpPacket& packet);
  // Writes header and payload with the checksum for the given addresses; out must hold
  // 8 + payload.size() bytes, and that must fit the 16-bit length field.
  void emit(std::span<std::uint8_t> out, common::ipv4Address source,
            common::ipv4Address destination, std::span<const std::uint8_t> payload) const;
  // The same with the checksum field 0, "none sent" (RFC 768), for replies whose receivers were
  // promised no checksum (the native backend's DHCP replies).
  void emitWithoutChecksum(std::span<std::uint8_t> out,
                           std::span<const std::uint8_t> payload) const;
};

}  // namespace tamrinet::wire
