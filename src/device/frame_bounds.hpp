// The sizes of frame every packet device and every owner of one agrees on: a whole Ethernet
// header at least, and at most what a 16-bit length can describe (the tunnel's batch entries and
// the in-memory frame stream carry such lengths).
#pragma once

#include <cstddef>

#include "wire/ethernet.hpp"

namespace tamrinet::device {

inline constexpr std::size_t minFrameSize = wire::ethernetHeaderLength;
inline constexpr std::size_t maxFrameSize = 65535;

constexpr bool frameSizeFits(std::size_t size) {
  return size >= minFrameSize && size <= maxFrameSize;
}

}  // namespace tamrinet::device
