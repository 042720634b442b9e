// The operating system's cryptographic random source. One file per platform:
// random_bytes_posix.cpp (getrandom), random_bytes_windows.cpp (BCryptGenRandom).
#pragma once

#include <cstdint>
#include <span>

#include "common/result.hpp"

namespace tamrinet::sessions {

// Fills all of bytes, or fails with the system call's name and reason.
common::result<void> fillRandom(std::span<std::uint8_t> bytes);

}  // namespace tamrinet::sessions
