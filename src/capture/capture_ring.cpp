#include "capture/capture_ring.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tamrinet::capture {

namespace {

std::size_t roundedCapacity(std::size_t wanted) {
  return std::bit_ceil(std::max<std::size_t>(wanted, 64));
}

}  // namespace

captureRing::captureRing(std::size_t capacity)
    : bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(roundedCapacity(capacity))),
      mask_(roundedCapacity(capacity) - 1) {}

bool captureRing::fits(std::size_t size) {
  if (pending_ + size - consumedSeen_ <= capacity()) return true;
  // Only a fresh look at the consumer can make room.
  consumedSeen_ = consumed_.load(std::memory_order_acquire);
  return pending_ + size - consumedSeen_ <= capacity();
}

void captureRing::copyIn(std::uint64_t at, std::span<const std::uint8_t> bytes) {
  const std::size_t index = static_cast<std::size_t>(at) & mask_;
  const std::size_t first = std::min(bytes.size(), capacity() - index);
  if (first > 0) std::memcpy(bytes_.get() + index, bytes.data(), first);
  if (bytes.size() > first) std::memcpy(bytes_.get(), bytes.data() + first, bytes.size() - first);
}

bool captureRing::append(std::initializer_list<std::span<const std::uint8_t>> pieces) {
  std::size_t total = 0;
  for (auto piece : pieces) total += piece.size();
  if (!fits(total)) return false;
  for (auto piece : pieces) {
    copyIn(pending_, piece);
    pending_ += piece.size();
  }
  return true;
}

std::optional<std::uint64_t> captureRing::reserve(std::size_t size) {
  if (!fits(size)) return std::nullopt;
  const std::uint64_t at = pending_;
  pending_ += size;
  return at;
}

void captureRing::fill(std::uint64_t at, std::span<const std::uint8_t> bytes) { copyIn(at, bytes); }

void captureRing::publish() {
  // Sequentially consistent: a reader that says it waits and then finds nothing must be seen
  // waiting by a producer that published before it looked (see captureReader::waiting).
  published_.store(pending_, std::memory_order_seq_cst);
}

std::array<std::span<const std::uint8_t>, 2> captureRing::readable() const {
  const std::uint64_t from = consumed_.load(std::memory_order_relaxed);
  const std::uint64_t to = published_.load(std::memory_order_seq_cst);
  const std::size_t length = static_cast<std::size_t>(to - from);
  const std::size_t at = static_cast<std::size_t>(from) & mask_;
  const std::size_t first = std::min(length, capacity() - at);
  return {std::span<const std::uint8_t>(bytes_.get() + at, first),
          std::span<const std::uint8_t>(bytes_.get(), length - first)};
}

void captureRing::consume(std::size_t n) {
  consumed_.store(consumed_.load(std::memory_order_relaxed) + n, std::memory_order_release);
}

void captureRing::copyOut(std::size_t offset, std::span<std::uint8_t> into) const {
  if (into.empty()) return;
  const std::uint64_t from = consumed_.load(std::memory_order_relaxed) + offset;
  const std::size_t index = static_cast<std::size_t>(from) & mask_;
  const std::size_t first = std::min(into.size(), capacity() - index);
  std::memcpy(into.data(), bytes_.get() + index, first);
  std::memcpy(into.data() + first, bytes_.get(), into.size() - first);
}

}  // namespace tamrinet::capture
