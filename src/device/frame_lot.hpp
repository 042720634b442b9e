// Frames back to back in one buffer, seen as views once the lot is complete. clear() keeps the
// storage, so a steady flow allocates nothing. A sink for ReadFrames as it stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "device/packet_device.hpp"

namespace tamrinet::device {

class frameLot final : public frameSink {
 public:
  void take(std::span<const std::uint8_t> frame) override { push(frame); }

  void push(std::span<const std::uint8_t> frame) {
    bytes_.insert(bytes_.end(), frame.begin(), frame.end());
    lengths_.push_back(frame.size());
  }
  void clear() {
    bytes_.clear();
    lengths_.clear();
  }
  bool empty() const { return lengths_.empty(); }
  std::size_t byteCount() const { return bytes_.size(); }

  // Views of the frames, valid until the lot next changes.
  std::span<const std::span<const std::uint8_t>> views() {
    views_.clear();
    std::size_t at = 0;
    for (std::size_t length : lengths_) {
      views_.emplace_back(bytes_.data() + at, length);
      at += length;
    }
    return views_;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::vector<std::size_t> lengths_;
  std::vector<std::span<const std::uint8_t>> views_;
};

}  // namespace tamrinet::device
