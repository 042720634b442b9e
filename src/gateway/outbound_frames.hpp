// Frames from the device waiting for the browser. One task puts frames in while the other is
// sending the previous lot; the sender then takes everything at once, so that frames that pile
// up during a send leave together in the next one. Bounded by the caller, who stops putting
// frames in once full() holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace tamrinet::gateway {

class outboundFrames {
 public:
  explicit outboundFrames(std::size_t byteLimit) : limit_(byteLimit) {}

  bool empty() const { return filling_.lengths.empty(); }
  bool full() const { return filling_.bytes.size() >= limit_; }

  void push(std::span<const std::uint8_t> frame) {
    filling_.bytes.insert(filling_.bytes.end(), frame.begin(), frame.end());
    filling_.lengths.push_back(frame.size());
  }

  // Everything queued, as views valid until the next take(); the queue is empty afterwards.
  // Storage is swapped, not freed, so a steady flow allocates nothing.
  std::span<const std::span<const std::uint8_t>> take() {
    std::swap(filling_, sending_);
    filling_.bytes.clear();
    filling_.lengths.clear();
    views_.clear();
    std::size_t at = 0;
    for (std::size_t length : sending_.lengths) {
      views_.emplace_back(sending_.bytes.data() + at, length);
      at += length;
    }
    return views_;
  }

 private:
  struct lot {
    std::vector<std::uint8_t> bytes;  // frames back to back
    std::vector<std::size_t> lengths;
  };
  std::size_t limit_;
  lot filling_;
  lot sending_;
  std::vector<std::span<const std::uint8_t>> views_;
};

}  // namespace tamrinet::gateway
