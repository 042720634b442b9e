// A fixed-capacity ring of bytes with storage taken on first write and given back by release()
// when the owner knows nothing is held (an idle connection keeps no buffer). Storage comes from
// a ringPool shared by the rings of one size, which keeps a few blocks spare, so a connection
// that empties and refills its ring in a steady transfer allocates nothing.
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
#include <vector>

namespace tamrinet::usernet::stack {

class ringPool {
 public:
  using block = std::unique_ptr<std::uint8_t[]>;

  ringPool(std::size_t blockSize, std::size_t maxSpare)
      : blockSize_(blockSize), maxSpare_(maxSpare) {}
  std::size_t blockSize() const { return blockSize_; }

  block take() {
    if (spare_.empty()) return std::make_unique_for_overwrite<std::uint8_t[]>(blockSize_);
    block b = std::move(spare_.back());
    spare_.pop_back();
    return b;
  }
  void give(block b) {
    if (spare_.size() < maxSpare_) spare_.push_back(std::move(b));
  }

 private:
  std::size_t blockSize_;
  std::size_t maxSpare_;
  std::vector<block> spare_;
};

class byteRing {
 public:
  // Without a pool the ring allocates its own storage.
  explicit byteRing(std::size_t capacity, ringPool* pool = nullptr)
      : capacity_(capacity), pool_(pool && pool->blockSize() == capacity ? pool : nullptr) {}
  ~byteRing() { release(); }
  byteRing(const byteRing&) = delete;
  byteRing& operator=(const byteRing&) = delete;

  std::size_t capacity() const { return capacity_; }
  std::size_t size() const { return size_; }
  std::size_t room() const { return capacity_ - size_; }
  bool allocated() const { return storage_ != nullptr; }

  // Writes at offset (from the head); offset + data.size() must not exceed capacity().
  void write(std::size_t offset, std::span<const std::uint8_t> data) {
    if (data.empty()) return;
    if (!storage_) {
      storage_ = pool_ ? pool_->take() : std::make_unique_for_overwrite<std::uint8_t[]>(capacity_);
    }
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
    if (storage_ && pool_) pool_->give(std::move(storage_));
    storage_.reset();
    head_ = 0;
    size_ = 0;
  }

 private:
  std::size_t capacity_;
  ringPool* pool_;
  std::unique_ptr<std::uint8_t[]> storage_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace tamrinet::usernet::stack
