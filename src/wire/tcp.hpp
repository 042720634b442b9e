// TCP headers (RFC 9293 section 3.1) and the options this stack speaks: MSS (kind 2), window
// scale (3, RFC 7323 section 2), SACK-permitted (4) and SACK blocks (5, RFC 2018), timestamps
// (8, RFC 7323 section 3).
//
// The view checks only that the data offset lies within the bytes; options are parsed
// leniently: an unknown option is skipped by its length, and a malformed one (length below 2
// or past the header) ends the scan, keeping what was read before it. Received checksums are
// not verified; emitted segments always carry one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/ipv4_address.hpp"
#include "wire/checked.hpp"

namespace tamrinet::wire {

inline constexpr std::size_t tcpMinimumHeader = 20;
inline constexpr std::size_t tcpMaximumHeader = 60;

namespace tcpOffset {
inline constexpr std::size_t sourcePort = 0;
inline constexpr std::size_t destinationPort = 2;
inline constexpr std::size_t sequence = 4;
inline constexpr std::size_t acknowledgment = 8;
inline constexpr std::size_t dataOffset = 12;  // header length in words, high nibble
inline constexpr std::size_t flags = 13;
inline constexpr std::size_t window = 14;
inline constexpr std::size_t checksum = 16;
inline constexpr std::size_t urgentPointer = 18;
}  // namespace tcpOffset

namespace tcpFlag {
inline constexpr std::uint8_t fin = 0x01;
inline constexpr std::uint8_t syn = 0x02;
inline constexpr std::uint8_t rst = 0x04;
inline constexpr std::uint8_t psh = 0x08;
inline constexpr std::uint8_t ack = 0x10;
inline constexpr std::uint8_t urg = 0x20;
}  // namespace tcpFlag

struct tcpSackBlock {
  std::uint32_t left = 0;   // first sequence number of the block
  std::uint32_t right = 0;  // one past the last

  friend bool operator==(const tcpSackBlock&, const tcpSackBlock&) = default;
};

struct tcpTimestamp {
  std::uint32_t value = 0;  // TSval
  std::uint32_t echo = 0;   // TSecr
};

struct tcpOptions {
  static constexpr std::size_t maxSackBlocks = 4;

  std::optional<std::uint16_t> mss;
  std::optional<std::uint8_t> windowScale;
  bool sackPermitted = false;
  std::optional<tcpTimestamp> timestamp;
  std::array<tcpSackBlock, maxSackBlocks> sack{};
  std::uint8_t sackCount = 0;

  // Bytes these options take on the wire, padded to a multiple of 4.
  std::size_t length() const;
};

class tcpPacket {
 public:
  static checked<tcpPacket> check(std::span<const std::uint8_t> bytes);

  std::uint16_t sourcePort() const;
  std::uint16_t destinationPort() const;
  std::uint32_t sequence() const;
  std::uint32_t acknowledgment() const;
  std::size_t headerLength() const { return (std::size_t{bytes_[tcpOffset::dataOffset]} >> 4) * 4; }
  std::uint8_t flags() const { return bytes_[tcpOffset::flags]; }
  bool has(std::uint8_t flag) const { return (flags() & flag) != 0; }
  std::uint16_t window() const;
  std::uint16_t checksum() const;
  std::span<const std::uint8_t> payload() const { return bytes_.subspan(headerLength()); }
  tcpOptions options() const;
  bool checksumValid(common::ipv4Address source, common::ipv4Address destination) const;

 private:
  explicit tcpPacket(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::span<const std::uint8_t> bytes_;
};

struct tcpRepr {
  std::uint16_t sourcePort = 0;
  std::uint16_t destinationPort = 0;
  std::uint32_t sequence = 0;
  std::uint32_t acknowledgment = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  tcpOptions options;

  std::size_t headerLength() const { return tcpMinimumHeader + options.length(); }
  // Writes the header, then the payload given in up to two pieces (a ring buffer's two halves),
  // then the checksum over pseudo-header, header and payload. out must hold headerLength() plus
  // the payload; returns the segment's length.
  std::size_t emit(std::span<std::uint8_t> out, common::ipv4Address source,
                   common::ipv4Address destination, std::span<const std::uint8_t> first = {},
                   std::span<const std::uint8_t> second = {}) const;
};

}  // namespace tamrinet::wire
