// A ring of bytes of fixed capacity whose storage is chunks of the network's buffer budget,
// taken as the bytes come and given back as they are consumed: a connection holds memory only
// for the bytes it holds, and an idle one holds none.
//
// Positions are offsets from the head. size() bytes from the head are committed (readable);
// bytes may also be written beyond size() (out-of-order data) and committed later. The extent
// is the end of everything written or reserved; chunks outside [head, head + extent) are
// returned to the budget.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

#include "usernet/stack/buffer_budget.hpp"

namespace tamrinet::usernet::stack {

class byteRing {
 public:
  static constexpr std::size_t chunkSize = bufferBudget::chunkSize;
  static constexpr std::size_t maxChunks = 32;  // a mask of 64 bits covers them
  // A power of two, so positions wrap with a mask, not a division, on every segment's path.
  static constexpr std::size_t fixedCapacity = maxChunks * chunkSize;
  static_assert((fixedCapacity & (fixedCapacity - 1)) == 0);

  explicit byteRing(bufferBudget& budget) : budget_(&budget) {
    chunks_.fill(bufferBudget::noChunk);
  }
  ~byteRing() { release(); }
  byteRing(const byteRing&) = delete;
  byteRing& operator=(const byteRing&) = delete;

  static constexpr std::size_t capacity() { return capacity_; }
  std::size_t size() const { return size_; }
  std::size_t room() const { return capacity_ - size_; }
  std::size_t chunksHeld() const { return held_; }
  bool allocated() const { return held_ > 0; }

  // Takes storage for [size(), end) (end at most capacity()) as far as the budget goes. Returns
  // the offset up to which bytes can now be appended without a further take.
  std::size_t reserve(std::size_t end) {
    end = std::min(end, capacity_);
    std::size_t backed = size_;
    while (backed < end) {
      const std::size_t slot = slotAt(backed);
      if (!hold(slot)) break;
      backed = std::min(end, backed + (chunkSize - positionAt(backed) % chunkSize));
    }
    extent_ = std::max(extent_, backed);
    return backed;
  }

  // How many bytes could still be appended: the room in chunks held after size(), plus what
  // the budget has left (which every other ring of the network shares).
  std::size_t storable() const {
    std::size_t held = 0;
    std::size_t at = size_;
    while (at < capacity_ && chunks_[slotAt(at)] != bufferBudget::noChunk) {
      const std::size_t step = chunkSize - positionAt(at) % chunkSize;
      held += step;
      at += step;
    }
    return std::min(room(), std::min(held, room()) + budget_->freeBytes());
  }

  // Writes at offset (from the head); offset + data.size() must not exceed capacity(). False
  // when the budget has no chunk for it: nothing is written then.
  bool write(std::size_t offset, std::span<const std::uint8_t> data) {
    if (data.empty()) return true;
    std::uint64_t taken = 0;  // slots this write took, given back if a later one fails
    for (std::size_t at = offset; at < offset + data.size();) {
      const std::size_t slot = slotAt(at);
      if (chunks_[slot] == bufferBudget::noChunk) {
        if (!hold(slot)) {
          for (std::size_t i = 0; i < chunkCount_; ++i) {
            if (taken & (std::uint64_t{1} << i)) drop(i);
          }
          return false;
        }
        taken |= std::uint64_t{1} << slot;
      }
      at += chunkSize - positionAt(at) % chunkSize;
    }
    std::size_t done = 0;
    while (done < data.size()) {
      const std::size_t at = positionAt(offset + done);
      const std::size_t n = std::min(data.size() - done, chunkSize - at % chunkSize);
      std::memcpy(budget_->at(chunks_[at / chunkSize]) + at % chunkSize, data.data() + done, n);
      done += n;
    }
    extent_ = std::max(extent_, offset + data.size());
    return true;
  }
  void commit(std::size_t n) {
    size_ += n;
    extent_ = std::max(extent_, size_);
  }
  // Appends what fits in the room and the budget; returns how much that was.
  std::size_t append(std::span<const std::uint8_t> data) {
    const std::size_t n = std::min(data.size(), reserve(size_ + data.size()) - size_);
    write(size_, data.first(n));
    commit(n);
    return n;
  }

  // Up to len bytes from offset, as at most two pieces; len up to chunkSize is always given
  // whole (a longer stretch may come short: ask again from where it ended).
  std::pair<std::span<const std::uint8_t>, std::span<const std::uint8_t>> peek(
      std::size_t offset, std::size_t len) const {
    const auto first = piece(offset, len);
    if (first.size() == len) return {first, {}};
    return {first, piece(offset + first.size(), len - first.size())};
  }
  // The stretches that hold len bytes from offset, in order, one per chunk; as many as `out`
  // has room for (maxChunks + 1 always suffice). Gives how many.
  std::size_t pieces(std::size_t offset, std::size_t len,
                     std::span<std::span<const std::uint8_t>> out) const {
    std::size_t count = 0;
    for (std::size_t done = 0; done < len && count < out.size();) {
      const auto p = piece(offset + done, len - done);
      if (p.empty()) break;  // never for bytes that were written
      out[count++] = p;
      done += p.size();
    }
    return count;
  }
  // Copies out.size() bytes from offset (all of them committed or written).
  void copyOut(std::size_t offset, std::span<std::uint8_t> out) const {
    for (std::size_t done = 0; done < out.size();) {
      const auto p = piece(offset + done, out.size() - done);
      if (p.empty()) return;  // never for bytes that were written
      std::memcpy(out.data() + done, p.data(), p.size());
      done += p.size();
    }
  }

  void consume(std::size_t n) {
    n = std::min(n, size_);
    if (n == 0) return;
    const std::size_t firstSlot = slotAt(0);
    const std::size_t passed = std::min(chunkCount_, (positionAt(0) % chunkSize + n) / chunkSize);
    head_ = (head_ + n) & (capacity_ - 1);
    size_ -= n;
    extent_ -= n;
    for (std::size_t i = 0; i < passed; ++i) {
      const std::size_t slot = (firstSlot + i) % chunkCount_;
      if (!inUse(slot)) drop(slot);
    }
  }

  // Forgets everything written beyond size() (out-of-order bytes given up, storage reserved
  // for the host's reads), and gives their chunks back.
  void discardBeyondSize() {
    if (extent_ == size_) return;
    extent_ = size_;
    for (std::size_t slot = 0; slot < chunkCount_; ++slot) {
      if (chunks_[slot] != bufferBudget::noChunk && !inUse(slot)) drop(slot);
    }
  }

  // Gives all storage back; only when nothing is held, committed or beyond.
  void release() {
    for (std::size_t slot = 0; slot < chunkCount_; ++slot) {
      if (chunks_[slot] != bufferBudget::noChunk) drop(slot);
    }
    head_ = 0;
    size_ = 0;
    extent_ = 0;
  }

 private:
  std::size_t positionAt(std::size_t offset) const { return (head_ + offset) & (capacity_ - 1); }
  std::size_t slotAt(std::size_t offset) const { return positionAt(offset) / chunkSize; }

  // The longest stretch from offset within one chunk, at most len.
  std::span<const std::uint8_t> piece(std::size_t offset, std::size_t len) const {
    if (len == 0) return {};
    const std::size_t at = positionAt(offset);
    const bufferBudget::chunkIndex chunk = chunks_[at / chunkSize];
    if (chunk == bufferBudget::noChunk) return {};
    return {budget_->at(chunk) + at % chunkSize, std::min(len, chunkSize - at % chunkSize)};
  }

  // Whether a slot holds any byte of [head, head + extent).
  bool inUse(std::size_t slot) const {
    if (extent_ == 0) return false;
    const std::size_t start = slot * chunkSize;
    const std::size_t fromHead = (start + capacity_ - head_) & (capacity_ - 1);
    // The slot holds the head itself, or starts within the extent.
    return fromHead > capacity_ - chunkSize || fromHead < extent_;
  }

  bool hold(std::size_t slot) {
    if (chunks_[slot] != bufferBudget::noChunk) return true;
    auto chunk = budget_->take();
    if (!chunk) return false;
    chunks_[slot] = *chunk;
    ++held_;
    return true;
  }
  void drop(std::size_t slot) {
    budget_->give(chunks_[slot]);
    chunks_[slot] = bufferBudget::noChunk;
    --held_;
  }

  static constexpr std::size_t capacity_ = fixedCapacity;
  static constexpr std::size_t chunkCount_ = maxChunks;
  bufferBudget* budget_;
  std::array<bufferBudget::chunkIndex, maxChunks> chunks_;
  std::size_t held_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::size_t extent_ = 0;
};

}  // namespace tamrinet::usernet::stack
