// ICMP for IPv4 (RFC 792), echo only: the view reads the common 8-byte header (type, code,
// checksum, and the identifier and sequence of echo messages); the checksum covers the whole
// message and is verified by the stack, since a corrupted echo must not be answered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "wire/checked.hpp"

namespace tamrinet::wire {

namespace icmpType {
inline constexpr std::uint8_t echoReply = 0;
inline constexpr std::uint8_t echoRequest = 8;
}  // namespace icmpType

inline constexpr std::size_t icmpHeaderLength = 8;

namespace icmpOffset {
inline constexpr std::size_t type = 0;
inline constexpr std::size_t code = 1;
inline constexpr std::size_t checksum = 2;
inline constexpr std::size_t identifier = 4;  // echo messages
inline constexpr std::size_t sequence = 6;    // echo messages
}  // namespace icmpOffset

class icmpPacket {
 public:
  static checked<icmpPacket> check(std::span<const std::uint8_t> bytes);

  std::uint8_t type() const { return bytes_[icmpOffset::type]; }
  std::uint8_t code() const { return bytes_[icmpOffset::code]; }
  std::uint16_t checksum() const;
  std::uint16_t identifier() const;  // echo messages
  std::uint16_t sequence() const;    // echo messages
  std::span<const std::uint8_t> data() const { return bytes_.subspan(icmpHeaderLength); }
  std::span<const std::uint8_t> bytes() const { return bytes_; }
  bool checksumValid() const;

 private:
  explicit icmpPacket(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::span<const std::uint8_t> bytes_;
};

struct icmpEchoRepr {
  std::uint8_t type = icmpType::echoRequest;
  std::uint8_t code = 0;
  std::uint16_t identifier = 0;
  std::uint16_t sequence = 0;
  std::span<const std::uint8_t> data;

  // Only echo requests and replies parse.
  static std::optional<icmpEchoRepr> parse(const icmpPacket& packet);
  std::size_t length() const { return icmpHeaderLength + data.size(); }
  // Writes header, data and checksum; out must hold length() bytes.
  void emit(std::span<std::uint8_t> out) const;
};

}  // namespace tamrinet::wire
