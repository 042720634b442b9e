// An in-memory, unbuffered stream pair joining a userspace device to its virtual switch.
//
// Nothing is held in between: a write completes only when reads at the other end have taken all
// of its bytes, and one read takes at most what one write offered. A write is one unit: the
// buffers of one write (a length header and a frame) are read out contiguously, and writes queued
// by several tasks on the same end are read out one after the other, never mixed.
//
// Closing an end makes reads at the other end report end of stream and writes there fail;
// operations on the closed end itself fail with the closed error. Closing is idempotent. Every
// waiting operation is woken by a close.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "common/result.hpp"

namespace tamrinet::usernet::host {

struct pipeState;

class memoryPipeEnd {
 public:
  memoryPipeEnd(std::shared_ptr<pipeState> state, int side);
  ~memoryPipeEnd();  // closes
  memoryPipeEnd(const memoryPipeEnd&) = delete;
  memoryPipeEnd& operator=(const memoryPipeEnd&) = delete;

  // At least one byte, at most buffer.size() and at most what the oldest pending write still
  // offers. End of stream when the other end is closed and nothing is offered.
  boost::asio::awaitable<common::result<std::size_t>> readSome(std::span<std::uint8_t> buffer);
  // Fills the whole buffer, or fails (truncated when the stream ends inside it).
  boost::asio::awaitable<common::result<void>> readExactly(std::span<std::uint8_t> buffer);

  // Offers head followed by body as one unit; completes when the other end has read all of it.
  boost::asio::awaitable<common::result<void>> write(std::span<const std::uint8_t> head,
                                                     std::span<const std::uint8_t> body = {});

  // Whether the other end has a write waiting that a read here would take at once. A cheap
  // look under the lock, for a reader deciding whether more input is right behind.
  bool writeWaiting() const;

  void close();

 private:
  std::shared_ptr<pipeState> state_;
  int side_;
};

std::pair<std::unique_ptr<memoryPipeEnd>, std::unique_ptr<memoryPipeEnd>> makeMemoryPipe(
    boost::asio::any_io_executor executor);

// The error of an operation on an end that this side closed.
common::error closedPipeError();

}  // namespace tamrinet::usernet::host
