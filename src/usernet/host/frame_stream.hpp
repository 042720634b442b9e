// Records on the stream between a userspace device and its switch: a 4-byte big-endian length,
// then the frame. The same framing in both directions.
#pragma once

#include <array>
#include <cstdint>

namespace tamrinet::usernet::host {

inline std::array<std::uint8_t, 4> encodeRecordLength(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

inline std::uint32_t decodeRecordLength(const std::array<std::uint8_t, 4>& header) {
  return (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
         (std::uint32_t{header[2]} << 8) | header[3];
}

}  // namespace tamrinet::usernet::host
