// Frames waiting for the guest, in a ring of pooled 1514-byte slots. The stack writes a frame
// straight into slot(), push() queues it; the writer reads front() and pop()s it once the stream
// has taken it. A popped slot goes to a spare list and the next slot() takes it from there, so
// slots are allocated only the first time the queue grows that deep (not once per position of
// the ring as it turns), and a steady flow of frames allocates nothing.
//
// Invariants: size() <= capacity; the front slot is not written until it is popped; slot() is
// never a queued slot; slots in the ring and spare list together never exceed capacity, so the
// spare list (reserved up front) never grows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tamrinet::usernet::host {

class guestFrameQueue {
 public:
  static constexpr std::size_t slotSize = 1514;

  explicit guestFrameQueue(std::size_t capacity) : ring_(capacity) { spare_.reserve(capacity); }

  // Where the next frame goes; empty when the queue is full.
  std::span<std::uint8_t> slot() {
    if (count_ == ring_.size()) return {};
    entry& e = ring_[(head_ + count_) % ring_.size()];
    if (!e.bytes && !spare_.empty()) {
      e.bytes = std::move(spare_.back());
      spare_.pop_back();
    }
    if (!e.bytes) e.bytes = std::make_unique<std::array<std::uint8_t, slotSize>>();
    return *e.bytes;
  }
  // Queues the first `length` bytes of the slot last given by slot().
  void push(std::size_t length) {
    ring_[(head_ + count_) % ring_.size()].length = length;
    ++count_;
    bytes_ += length;
  }
  std::span<const std::uint8_t> front() const {
    const entry& e = ring_[head_];
    return std::span<const std::uint8_t>(e.bytes->data(), e.length);
  }
  void pop() {
    bytes_ -= ring_[head_].length;
    spare_.push_back(std::move(ring_[head_].bytes));
    head_ = (head_ + 1) % ring_.size();
    --count_;
  }
  void clear() {
    while (count_ > 0) pop();
  }
  std::size_t size() const { return count_; }
  // The queued frames' bytes.
  std::size_t bytes() const { return bytes_; }
  bool empty() const { return count_ == 0; }

 private:
  struct entry {
    std::unique_ptr<std::array<std::uint8_t, slotSize>> bytes;
    std::size_t length = 0;
  };
  std::vector<entry> ring_;
  std::vector<std::unique_ptr<std::array<std::uint8_t, slotSize>>> spare_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace tamrinet::usernet::host
