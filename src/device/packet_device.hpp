// The packet device: what every backend offers to the owners that carry guest frames (the
// Ethernet relay, the native messaging host, adapter preparation).
//
// Contract:
//  - ReadFrame yields exactly one whole frame (minFrameSize bytes up to the buffer's length) and waits
//    without time-out until there is one, or the device fails or is closed. After any ReadFrame
//    error the owner stops reading and closes the device.
//  - WriteFrame takes exactly one whole frame and may wait until the backend has taken it; it
//    refuses frames outside the frame bounds (frame_bounds.hpp). Concurrent WriteFrame calls never interleave.
//  - One task reads at a time; a writer may run beside it. Close may run from any task at any
//    time: only the first call acts, and it makes every waiting and later call fail.
//  - Keep one task reading while the device is open, and never read and write from the same
//    task: the backend holds back at most a few frames for the guest.
//  - WriteFrames writes a lot of frames in order, exactly as WriteFrame one after the other would
//    (a refused frame fails it, the ones before it written); backends that queue frames in
//    memory take the lot under one lock.
//  - ReadFrames is ReadFrame for a burst: it waits like ReadFrame, then hands every frame queued
//    at that moment, up to maxFrames or until the sink is full and at least one, to the sink in
//    order, and says how many.
//    Backends that queue frames in memory hand them over under one lock and without a copy
//    into a buffer of the owner's; the others read one frame into `scratch`.
//  - forwarding() gives the device's port forwards (guest_forwarding.hpp), or nothing when its
//    backend has none. It may be kept while the device is open and outlive it harmlessly.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/result.hpp"
#include "device/frame_bounds.hpp"

namespace boost::asio {
class thread_pool;
}

namespace tamrinet::device {

class guestForwarding;  // device/guest_forwarding.hpp

// Where ReadFrames puts frames: each call copies one whole frame out before it returns. A sink
// that is full() takes no more in that burst (it took at least one).
class frameSink {
 public:
  virtual void take(std::span<const std::uint8_t> frame) = 0;
  virtual bool full() const { return false; }

 protected:
  ~frameSink() = default;
};

class packetDevice {
 public:
  virtual ~packetDevice() = default;

  virtual boost::asio::awaitable<common::result<std::size_t>> ReadFrame(
      std::span<std::uint8_t> buffer) = 0;
  virtual boost::asio::awaitable<common::result<void>> WriteFrame(
      std::span<const std::uint8_t> frame) = 0;
  virtual common::result<void> Close() = 0;

  virtual boost::asio::awaitable<common::result<void>> WriteFrames(
      std::span<const std::span<const std::uint8_t>> frames) {
    for (auto frame : frames) {
      if (auto written = co_await WriteFrame(frame); !written) co_return written;
    }
    co_return common::result<void>{};
  }

  virtual boost::asio::awaitable<common::result<std::size_t>> ReadFrames(
      std::span<std::uint8_t> scratch, frameSink& sink, std::size_t /*maxFrames*/) {
    auto n = co_await ReadFrame(scratch);
    if (!n) co_return common::fail(n.error());
    sink.take(scratch.first(*n));
    co_return std::size_t{1};
  }

  virtual std::shared_ptr<guestForwarding> forwarding() { return nullptr; }
};

// What a backend may use: the executor its own tasks run on, and a pool for blocking calls (the
// system resolver); and what it is allowed to carry.
struct deviceContext {
  boost::asio::any_io_executor executor;
  boost::asio::thread_pool* blockingPool = nullptr;
  // -allow-private-egress: the userspace network carries TCP and UDP to its own subnet (but its
  // services) to the host's networks too; off, it refuses them.
  bool allowPrivateEgress = false;
};

}  // namespace tamrinet::device
