// Native messaging framing on standard input and output: a 4-byte little-endian length, then that
// many bytes of JSON. Input is read through a 4096-byte buffer with blocking reads (run them off
// the I/O threads); output goes through nativeMessageWriter.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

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

// Reads requests ahead on a thread of its own, at most a few at a time, and hands them out in
// order; the error that ended the input comes after the requests read before it.
class nativeRequestReader {
 public:
  nativeRequestReader(int fd, boost::asio::any_io_executor executor);
  ~nativeRequestReader();
  nativeRequestReader(const nativeRequestReader&) = delete;
  nativeRequestReader& operator=(const nativeRequestReader&) = delete;

  boost::asio::awaitable<common::result<nativeRequest>> next();

 private:
  struct state;
  std::shared_ptr<state> state_;
};

// The single writer of responses. Each response is written whole (length, then JSON) by one
// writer thread, in the order they were given, so responses never interleave. write() completes
// once its own response is written; writeFrame() completes once the frame is queued, waiting
// while a few are queued already, so a reader that stalls holds the relay back instead of
// growing a buffer. After a failed write every later one fails too.
class nativeMessageWriter {
 public:
  nativeMessageWriter(int fd, boost::asio::any_io_executor executor);
  ~nativeMessageWriter();
  nativeMessageWriter(const nativeMessageWriter&) = delete;
  nativeMessageWriter& operator=(const nativeMessageWriter&) = delete;

  // Empty data or error leave that key out. Fails with "native message exceeds 1048576 bytes"
  // (nothing written) or with the write's error.
  boost::asio::awaitable<common::result<void>> write(std::string_view type, std::string_view data,
                                                     std::string_view error);
  boost::asio::awaitable<common::result<void>> writeFrame(std::string_view base64Frame);

 private:
  struct state;
  std::shared_ptr<state> state_;
};

}  // namespace tamrinet::nativemsg
