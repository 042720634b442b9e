// Frames between a userspace device and its virtual network: a bounded queue each way under one
// lock, so that frames cross between the device's owner and the network's strand in bursts. A
// side waits only when there is nothing to take (or, writing toward the network, no room), and
// the other side wakes it once, not once per frame: the woken side takes everything queued.
//
// Toward the guest the network writes each frame straight into a pooled slot (guestSlot, then
// pushForGuest); the device's reader copies it out. Toward the network the device's writer copies
// each frame into a recycled buffer; the network takes the whole queue at once (takeFromGuest)
// and hands the buffers back when it is done with them (recycle).
//
// Order is kept each way, also among writers waiting for room. Closing a side wakes every waiter:
// operations of the closing side fail with closedPipeError(); the other side's reads see the end
// of the stream, and its writes fail. What was queued either way is dropped. Closing is idempotent. Both sides
// share the channel (shared_ptr) and keep it alive while they may have an operation waiting.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "device/packet_device.hpp"

namespace tamrinet::usernet::host {

struct frameChannelLimits {
  std::size_t guestSlots = 1024;          // frames waiting for the guest, at most
  std::size_t guestRoomMark = 64;         // the room handler runs when the queue falls below it
  std::size_t fromGuestFrames = 256;      // frames waiting for the network, at most...
  std::size_t fromGuestBytes = 1 << 20;   // ...and their bytes (one frame is always let in)
};

// Frames the network took from the guest in one go; reused from one take to the next.
using guestFrameBatch = std::deque<std::vector<std::uint8_t>>;

struct frameChannelState;

class frameChannel {
 public:
  frameChannel(boost::asio::any_io_executor executor, frameChannelLimits limits = {});
  ~frameChannel();
  frameChannel(const frameChannel&) = delete;
  frameChannel& operator=(const frameChannel&) = delete;

  // ---- the device's side ----

  // One frame for the guest into buffer; waits while none is queued. A frame longer than the
  // buffer is an error and stays queued.
  boost::asio::awaitable<common::result<std::size_t>> readForGuest(std::span<std::uint8_t> buffer);
  // Every frame queued for the guest, up to maxFrames, into the sink under one lock (the sink
  // must not call the channel); waits while none is queued. Says how many.
  boost::asio::awaitable<common::result<std::size_t>> readManyForGuest(device::frameSink& sink,
                                                                       std::size_t maxFrames);
  // Queues one frame for the network; waits while the queue is full.
  boost::asio::awaitable<common::result<void>> writeFromGuest(std::span<const std::uint8_t> frame);
  // Queues frames for the network in order, as many as there is room for under one lock; the
  // rest as writeFromGuest would, one by one.
  boost::asio::awaitable<common::result<void>> writeManyFromGuest(
      std::span<const std::span<const std::uint8_t>> frames);
  void closeDeviceSide();

  // ---- the network's side ----

  // Where the next frame for the guest goes; empty when the queue is full or the channel closed.
  std::span<std::uint8_t> guestSlot();
  // Queues the first `length` bytes of the slot last given by guestSlot().
  void pushForGuest(std::size_t length);
  std::size_t guestQueued() const;
  // Frames and bytes waiting for the guest, taken together.
  struct guestLoad {
    std::size_t frames = 0;
    std::size_t bytes = 0;
  };
  guestLoad guestQueueLoad() const;
  // While held, frames pushed for the guest do not wake the device's reader; the release wakes
  // it once if frames are waiting. Brackets one burst of the network's work, never a wait.
  void holdGuestWakes();
  void releaseGuestWakes();
  // Runs (on the device reader's thread, outside the lock) when the reader brings the queue for
  // the guest below the room mark.
  void onGuestRoom(std::function<void()> handler);

  // Moves every frame queued by the guest into `batch` (which must be empty), waiting while
  // there is none. End of stream once the device's side is closed.
  boost::asio::awaitable<common::result<void>> takeFromGuest(guestFrameBatch& batch);
  // Gives the buffers of a handled batch back for later frames; `batch` is empty afterwards.
  void recycle(guestFrameBatch& batch);
  void closeNetworkSide();

 private:
  void closeSide(bool frameChannelState::*closed, common::error writersError);

  std::unique_ptr<frameChannelState> state_;
};

// The error of an operation on a side that was itself closed.
common::error closedPipeError();

}  // namespace tamrinet::usernet::host
