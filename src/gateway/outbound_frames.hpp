// Frames from the device waiting for the browser. One task puts frames in while the other is
// sending the previous lot; the sender then takes everything at once, so that frames that pile
// up during a send leave together in the next one. Bounded by the caller, who stops putting
// frames in once full() holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "device/frame_lot.hpp"

namespace tamrinet::gateway {

class outboundFrames {
 public:
  explicit outboundFrames(std::size_t byteLimit) : limit_(byteLimit) {}

  bool empty() const { return filling_.empty(); }
  bool full() const { return filling_.byteCount() >= limit_; }

  void push(std::span<const std::uint8_t> frame) { filling_.push(frame); }

  // Everything queued, as views valid until the next take(); the queue is empty afterwards.
  // Storage is swapped, not freed, so a steady flow allocates nothing.
  std::span<const std::span<const std::uint8_t>> take() {
    std::swap(filling_, sending_);
    filling_.clear();
    return sending_.views();
  }

 private:
  std::size_t limit_;
  device::frameLot filling_;
  device::frameLot sending_;
};

}  // namespace tamrinet::gateway
