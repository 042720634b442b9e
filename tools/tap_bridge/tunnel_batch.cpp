#include "tunnel_batch.hpp"

#include <algorithm>

namespace tamrinet::tools {

namespace {

constexpr std::size_t batchHeaderSize = 6;  // marker and count
constexpr std::size_t entryHeaderSize = 2;  // length

bool opensWithMarker(std::span<const std::uint8_t> frame) {
  return frame.size() >= tunnel::batchMagic.size() &&
         std::equal(tunnel::batchMagic.begin(), tunnel::batchMagic.end(), frame.begin());
}

void putBigEndian16(std::vector<std::uint8_t>& out, std::size_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

}  // namespace

bool singleFrameMessage(std::span<const std::uint8_t> frame) {
  return frame.size() >= shortestTunnelFrame && !opensWithMarker(frame);
}

tunnelMessageBuilder::tunnelMessageBuilder(std::size_t maxFrames)
    : maxFrames_(std::clamp<std::size_t>(maxFrames, 1, 65535)) {}

std::size_t tunnelMessageBuilder::build(std::span<const std::vector<std::uint8_t>> frames) {
  message_.clear();
  framesInMessage_ = 0;
  batched_ = false;
  std::size_t used = 0;
  while (used < frames.size() && frames[used].size() < shortestTunnelFrame) {
    ++used;
    ++skipped_;
  }
  if (used == frames.size()) return used;

  // Which frames share the message: those that follow while they fit an entry and the limits.
  std::size_t total = batchHeaderSize, count = 0;
  while (used + count < frames.size() && count < maxFrames_) {
    const auto& frame = frames[used + count];
    if (frame.size() < shortestTunnelFrame || frame.size() > batchedFrameLimit) break;
    if (total + entryHeaderSize + frame.size() > tunnelMessageLimit) break;
    total += entryHeaderSize + frame.size();
    ++count;
  }
  const auto& first = frames[used];
  if (count <= 1 && singleFrameMessage(first)) {
    message_.assign(first.begin(), first.end());
    framesInMessage_ = 1;
    return used + 1;
  }
  if (count == 0) {  // longer than an entry can be, and it would read as a batch on its own
    ++skipped_;
    return used + 1;
  }
  message_.reserve(total);
  message_.insert(message_.end(), tunnel::batchMagic.begin(), tunnel::batchMagic.end());
  putBigEndian16(message_, count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& frame = frames[used + i];
    putBigEndian16(message_, frame.size());
    message_.insert(message_.end(), frame.begin(), frame.end());
  }
  framesInMessage_ = count;
  batched_ = true;
  return used + count;
}

}  // namespace tamrinet::tools
