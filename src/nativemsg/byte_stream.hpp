// Blocking reads and writes of the native messaging streams (standard input and output, or the
// pipes of tests), by C runtime descriptor. One file per platform: byte_stream_posix.cpp,
// byte_stream_windows.cpp. On Windows the bytes go through ReadFile and WriteFile on the
// descriptor's handle, past the C runtime's text mode (which turns "\n" into "\r\n" and stops
// reading at a 0x1A byte); the descriptor is still switched to binary mode for any other use.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace tamrinet::nativemsg {

// Makes the descriptor carry bytes unchanged. Called once before the first read or write.
void useBinaryMode(int fd);

// Up to buffer.size() bytes, at least one; 0 at end of stream. Retries interruptions. Fails with
// "read standard input: <reason>".
common::result<std::size_t> readSome(int fd, std::span<std::uint8_t> buffer);

// Every byte of every piece, in order, with as few system calls as the platform allows. Fails
// with "write standard output: <reason>".
common::result<void> writeAll(int fd, std::span<const std::string> pieces);

}  // namespace tamrinet::nativemsg
