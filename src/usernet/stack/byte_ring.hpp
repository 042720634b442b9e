// A fixed-capacity ring of bytes with storage allocated on first write and given back by
// release() when the owner knows nothing is held (an idle connection keeps no buffer).
//
// Positions are offsets from the head. size() bytes from the head are committed (readable);
// bytes may also be written beyond size() (out-of-order data) and committed later.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

namespace tamrinet::usernet::stack {

class byteRing {
 public:
  explicit byteRing(std::size_t capacity) : capacity_(capacity) {}

  std::size_t capacity() const { return capacity_; }
  std::size_t size() const { return size_; }
  std::size_t room() const { return capacity_ - size_; }
  bool allocated() const { return storage_ != nullptr; }

  // Writes at offset (from the head); offset + data.size() must not exceed capacity().
  void write(std::size_t offset, std::span<const std::uint8_t> data) {
    if (data.empty()) return;
    if (!storage_) storage_ = std::make_unique_for_overwrite<std::uint8_t[]>(capacity_);
    std::size_t at = (head_ + offset) % capacity_;
    std::size_t first = std::min(data.size(), capacity_ - at);
    std::memcpy(storage_.get() + at, data.data(), first);
    std::memcpy(storage_.get(), data.data() + first, data.size() - first);
  }
  void commit(std::size_t n) { size_ += n; }
  // Appends what fits; returns how much that was.
  std::size_t append(std::span<const std::uint8_t> data) {
    std::size_t n = std::min(data.size(), room());
    write(size_, data.first(n));
    commit(n);
    return n;
  }

  // Up to len bytes from offset, as at most two pieces (the second after the wrap).
  std::pair<std::span<const std::uint8_t>, std::span<const std::uint8_t>> peek(
      std::size_t offset, std::size_t len) const {
    if (len == 0 || !storage_) return {};
    std::size_t at = (head_ + offset) % capacity_;
    std::size_t first = std::min(len, capacity_ - at);
    return {{storage_.get() + at, first}, {storage_.get(), len - first}};
  }

  void consume(std::size_t n) {
    n = std::min(n, size_);
    head_ = (head_ + n) % capacity_;
    size_ -= n;
  }

  // Gives the storage back; only when nothing is held, committed or beyond.
  void release() {
    storage_.reset();
    head_ = 0;
    size_ = 0;
  }

 private:
  std::size_t capacity_;
  std::unique_ptr<std::uint8_t[]> storage_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace tamrinet::usernet::stack
