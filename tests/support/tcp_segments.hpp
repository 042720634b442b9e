// TCP segments for tests of the virtual network: a builder and a decoder written byte by byte
// from RFC 9293 section 3.1, RFC 7323 and RFC 2018, independently of src/wire, so a
// fault in the stack's header code cannot hide behind the same fault here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "support/usernet_frames.hpp"

namespace tamrinet::testsupport {

namespace tcpFlags {
inline constexpr std::uint8_t fin = 0x01;
inline constexpr std::uint8_t syn = 0x02;
inline constexpr std::uint8_t rst = 0x04;
inline constexpr std::uint8_t psh = 0x08;
inline constexpr std::uint8_t ack = 0x10;
}  // namespace tcpFlags

struct sackBlock {
  std::uint32_t left = 0;
  std::uint32_t right = 0;  // one past the last byte

  friend bool operator==(const sackBlock&, const sackBlock&) = default;
};

struct tcpTimestampOption {
  std::uint32_t value = 0;
  std::uint32_t echo = 0;

  friend bool operator==(const tcpTimestampOption&, const tcpTimestampOption&) = default;
};

// The options of a segment. The builder writes them in this order (each with its own NOP
// padding), then `raw` as given, then zero padding to a multiple of 4.
struct tcpOptionFields {
  std::optional<std::uint16_t> mss;
  std::optional<std::uint8_t> windowScale;
  bool sackPermitted = false;
  std::optional<tcpTimestampOption> timestamp;
  std::vector<sackBlock> sack;
  bytes raw;  // written after the others: for malformed or unknown options
};

struct tcpFields {
  std::uint16_t sourcePort = 0;
  std::uint16_t destinationPort = 0;
  std::uint32_t sequence = 0;
  std::uint32_t acknowledgment = 0;
  std::uint8_t flags = tcpFlags::ack;
  std::uint16_t window = 65535;
  tcpOptionFields options;
  // The data offset field in 32-bit words when it should lie; otherwise the real header length.
  std::optional<std::uint8_t> dataOffset;
};

// The TCP bytes with a correct checksum over the pseudo-header of source and destination.
bytes tcpSegment(ipv4Address source, ipv4Address destination, const tcpFields& fields,
                 std::span<const std::uint8_t> payload = {});

// A TCP segment from the guest in a whole frame to the gateway's hardware address.
bytes guestTcpFrame(ipv4Address source, ipv4Address destination, const tcpFields& fields,
                    std::span<const std::uint8_t> payload = {}, mac sourceMac = guestMac);

struct decodedTcp {
  std::uint16_t sourcePort = 0;
  std::uint16_t destinationPort = 0;
  std::uint32_t sequence = 0;
  std::uint32_t acknowledgment = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  std::size_t headerLength = 0;
  bool checksumValid = false;
  bool optionsWellFormed = true;  // every option had a sane length and fit the header
  std::optional<std::uint16_t> mss;
  std::optional<std::uint8_t> windowScale;
  bool sackPermitted = false;
  std::optional<tcpTimestampOption> timestamp;
  std::vector<sackBlock> sack;
  bytes payload;

  bool has(std::uint8_t flag) const { return (flags & flag) != 0; }
  // Sequence space the segment takes: payload plus SYN and FIN.
  std::uint32_t length() const {
    return static_cast<std::uint32_t>(payload.size()) + (has(tcpFlags::syn) ? 1 : 0) +
           (has(tcpFlags::fin) ? 1 : 0);
  }
};

// Nothing when the bytes do not hold a header of a valid data offset.
std::optional<decodedTcp> decodeTcp(ipv4Address source, ipv4Address destination,
                                    std::span<const std::uint8_t> segment);

}  // namespace tamrinet::testsupport
