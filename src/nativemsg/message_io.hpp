// Native messaging framing on standard input and output: a 4-byte little-endian length, then that
// many bytes of JSON. Input is read by request_input.hpp on a thread of its own; output goes
// through nativeMessageWriter.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "nativemsg/request_input.hpp"

namespace tamrinet::nativemsg {

// Reads requests ahead on a thread of its own, at most a few at a time, and hands them out in
// order; the error that ended the input comes after the requests read before it.
class nativeRequestReader {
 public:
  nativeRequestReader(int fd, boost::asio::any_io_executor executor);
  ~nativeRequestReader();
  nativeRequestReader(const nativeRequestReader&) = delete;
  nativeRequestReader& operator=(const nativeRequestReader&) = delete;

  boost::asio::awaitable<common::result<nativeRequest>> next();
  // Before the executor goes away: waits for a completion the reader thread is handing over, and
  // keeps the thread from handing over any other.
  void stopCompletions();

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
  // As nativeRequestReader::stopCompletions, for the writer thread.
  void stopCompletions();

 private:
  struct state;
  std::shared_ptr<state> state_;
};

}  // namespace tamrinet::nativemsg
