// The memory every TCP ring of one network draws from: a fixed budget cut into chunks, taken
// from the system as one region of pages when the network starts and handed back whole when it
// ends. A ring takes a chunk before it grows into it and gives it back once its bytes are
// consumed, so a connection holds memory only for what it holds, the network never holds more
// than the budget whatever its guest does, and no freed heap stays behind a network.
//
// Pages of the region cost physical memory only once written; chunks are reused last-freed
// first, so a network that never comes near its budget touches only the pages it needed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/page_memory.hpp"

namespace tamrinet::usernet::stack {

class bufferBudget {
 public:
  // Bigger than a segment, so a segment's bytes lie in at most two chunks; small enough that a
  // connection with a few bytes waiting holds little.
  static constexpr std::size_t chunkSize = 16 * 1024;
  using chunkIndex = std::uint16_t;
  static constexpr chunkIndex noChunk = 0xFFFF;
  static constexpr std::size_t maxChunks = noChunk;

  // `bytes` rounded down to whole chunks (at most maxChunks of them).
  explicit bufferBudget(std::size_t bytes)
      : memory_(std::min(bytes / chunkSize, maxChunks) * chunkSize) {
    const std::size_t chunks = memory_.size() / chunkSize;
    free_.reserve(chunks);
    // Handed out from the region's start: a network far below its budget touches few pages.
    for (std::size_t i = chunks; i > 0; --i) free_.push_back(static_cast<chunkIndex>(i - 1));
  }
  bufferBudget(const bufferBudget&) = delete;
  bufferBudget& operator=(const bufferBudget&) = delete;

  // A chunk, or none when the budget is spent.
  std::optional<chunkIndex> take() {
    if (free_.empty()) return std::nullopt;
    chunkIndex i = free_.back();
    free_.pop_back();
    return i;
  }
  void give(chunkIndex i) { free_.push_back(i); }

  std::uint8_t* at(chunkIndex i) const { return memory_.data() + std::size_t{i} * chunkSize; }
  std::size_t totalChunks() const { return memory_.size() / chunkSize; }
  std::size_t freeChunks() const { return free_.size(); }
  std::size_t freeBytes() const { return free_.size() * chunkSize; }
  std::size_t usedBytes() const { return (totalChunks() - free_.size()) * chunkSize; }

 private:
  common::pageMemory memory_;
  std::vector<chunkIndex> free_;  // last freed on top
};

}  // namespace tamrinet::usernet::stack
