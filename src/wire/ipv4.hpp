// IPv4 headers (RFC 791 section 3.1). The view checks version, IHL and total length against the
// bytes it was given; options are not interpreted, only skipped by way of the IHL. Bytes after
// the total length (Ethernet padding) are not part of the packet. The header checksum is neither
// verified on input (the gateway accepts what the guest sends) nor trusted: emit computes it.
//
// Fragment offsets are kept in bytes here (the field counts 8-byte units).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/ipv4_address.hpp"
#include "wire/checked.hpp"

namespace tamrinet::wire {

namespace ipProtocol {
inline constexpr std::uint8_t icmp = 1;
inline constexpr std::uint8_t tcp = 6;
inline constexpr std::uint8_t udp = 17;
}  // namespace ipProtocol

inline constexpr std::size_t ipv4MinimumHeader = 20;
inline constexpr std::size_t ipv4MaximumTotal = 65535;  // the total length field is 16 bits

namespace ipv4Offset {
inline constexpr std::size_t versionAndHeaderLength = 0;  // version high nibble, IHL low
inline constexpr std::size_t typeOfService = 1;
inline constexpr std::size_t totalLength = 2;
inline constexpr std::size_t identification = 4;
inline constexpr std::size_t flagsAndFragmentOffset = 6;
inline constexpr std::size_t ttl = 8;
inline constexpr std::size_t protocol = 9;
inline constexpr std::size_t checksum = 10;
inline constexpr std::size_t source = 12;
inline constexpr std::size_t destination = 16;
}  // namespace ipv4Offset

// The 16-bit word at flagsAndFragmentOffset.
namespace ipv4Fragment {
inline constexpr std::uint16_t dontFragment = 0x4000;
inline constexpr std::uint16_t moreFragments = 0x2000;
inline constexpr std::uint16_t offsetMask = 0x1FFF;  // in 8-byte units
}  // namespace ipv4Fragment

class ipv4Packet {
 public:
  static checked<ipv4Packet> check(std::span<const std::uint8_t> bytes);

  std::uint8_t version() const { return bytes_[ipv4Offset::versionAndHeaderLength] >> 4; }
  std::size_t headerLength() const {
    return std::size_t{bytes_[ipv4Offset::versionAndHeaderLength] & 0x0Fu} * 4;
  }
  std::size_t totalLength() const { return bytes_.size(); }
  std::uint16_t identification() const;
  bool dontFragment() const {
    return (flagsAndFragmentOffset() & ipv4Fragment::dontFragment) != 0;
  }
  bool moreFragments() const {
    return (flagsAndFragmentOffset() & ipv4Fragment::moreFragments) != 0;
  }
  std::size_t fragmentOffset() const;  // in bytes
  bool isFragment() const { return moreFragments() || fragmentOffset() != 0; }
  std::uint8_t ttl() const { return bytes_[ipv4Offset::ttl]; }
  std::uint8_t protocol() const { return bytes_[ipv4Offset::protocol]; }
  common::ipv4Address source() const;
  common::ipv4Address destination() const;
  std::span<const std::uint8_t> header() const { return bytes_.first(headerLength()); }
  std::span<const std::uint8_t> payload() const { return bytes_.subspan(headerLength()); }
  // The packet from its first byte to its total length.
  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  explicit ipv4Packet(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint16_t flagsAndFragmentOffset() const;
  std::span<const std::uint8_t> bytes_;  // exactly totalLength bytes
};

// The fixed 20 bytes of an IPv4 header as the sender wrote them: only their presence is checked,
// not the version, the IHL or the total length, so every field is the sender's claim. For code
// that carries the guest's packets on as they are (the frame policy, the native device and its
// responder); the stack reads through ipv4Packet.
class ipv4Header {
 public:
  static checked<ipv4Header> check(std::span<const std::uint8_t> bytes);

  std::uint8_t version() const { return bytes_[ipv4Offset::versionAndHeaderLength] >> 4; }
  std::size_t headerLength() const {  // unchecked
    return std::size_t{bytes_[ipv4Offset::versionAndHeaderLength] & 0x0Fu} * 4;
  }
  std::uint8_t protocol() const { return bytes_[ipv4Offset::protocol]; }
  common::ipv4Address source() const;
  common::ipv4Address destination() const;
  // What follows the header length, up to the end of the bytes (the total length is not
  // consulted); badHeaderLength when the IHL is below 20 bytes or runs past the bytes.
  checked<std::span<const std::uint8_t>> payload() const;

 private:
  explicit ipv4Header(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::span<const std::uint8_t> bytes_;  // every byte given, at least 20
};

// A header without options, as this stack sends it.
struct ipv4Repr {
  common::ipv4Address source;
  common::ipv4Address destination;
  std::uint8_t protocol = 0;
  std::uint8_t ttl = 64;
  std::uint16_t identification = 0;
  bool dontFragment = false;
  bool moreFragments = false;
  std::size_t fragmentOffset = 0;  // bytes, a multiple of 8
  std::size_t payloadLength = 0;

  static constexpr std::size_t headerLength = ipv4MinimumHeader;
  static ipv4Repr parse(const ipv4Packet& packet);
  std::size_t totalLength() const { return headerLength + payloadLength; }
  // Writes the 20-byte header with its checksum; out must hold at least 20 bytes and
  // totalLength() must not exceed 65535.
  void emit(std::span<std::uint8_t> out) const;
};

}  // namespace tamrinet::wire
