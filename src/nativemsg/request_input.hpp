// Reading requests from the browser: a 4-byte little-endian length, then that many bytes of JSON,
// through a 4096-byte buffer with blocking reads (run them off the I/O threads). No Asio, so that
// the framing is fuzzed as it is.
#pragma once

#include <cstdint>
#include <span>

#include "common/result.hpp"
#include "nativemsg/native_request.hpp"

namespace tamrinet::nativemsg {

class inputReader {
 public:
  explicit inputReader(int fd) : fd_(fd) {}

  // Exactly buffer.size() bytes; end of stream when none came, truncated when some did.
  common::result<void> readExactly(std::span<std::uint8_t> buffer);

 private:
  int fd_;
  std::uint8_t buffer_[4096];
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// One request: the length (1 to 1048576, else "invalid native message length %d"), the body, and
// its decoding ("decode native message: %w"). Read errors are returned unchanged.
common::result<nativeRequest> readNativeRequest(inputReader& reader);

}  // namespace tamrinet::nativemsg
