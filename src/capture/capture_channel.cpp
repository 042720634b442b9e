#include "capture/capture_channel.hpp"

#include <cstring>

namespace tamrinet::capture {

void captureChannel::beginBurst() {
  burst_ = burstHeader{};
  headerAt_ = ring_.reserve(sizeof(burstHeader));
}

void captureChannel::add(packetRecord record) {
  ++burst_.frames;
  record.dropsBefore = dropsUnreported_;
  // A reader that has fallen behind costs the relay no more than this check per frame.
  if (headerAt_ && ring_.fits(enhancedPacketSize(record))) {
    const packetBlockParts block = enhancedPacket(record);
    if (ring_.append({block.head, block.data, block.tailBytes()})) {
      burst_.blockBytes += block.size;
      dropsUnreported_ = 0;
      return;
    }
  }
  ++burst_.dropped;
  ++dropsUnreported_;
}

captureChannel::burstCount captureChannel::endBurst() {
  const burstCount count{burst_.frames, burst_.dropped};
  const std::uint64_t carried = carried_.load(std::memory_order_relaxed);
  if (!headerAt_ || burst_.blockBytes == 0) {
    if (headerAt_) ring_.rewind(*headerAt_);
    headerAt_.reset();
    carried_.store(carried + burst_.frames, std::memory_order_release);
    return count;
  }
  burstHeader header = burst_;
  header.frames += carried;
  header.dropped += carried;
  carried_.store(0, std::memory_order_release);
  std::array<std::uint8_t, sizeof(burstHeader)> bytes;
  std::memcpy(bytes.data(), &header, sizeof header);
  ring_.fill(*headerAt_, bytes);
  ring_.publish();
  headerAt_.reset();
  return count;
}

std::size_t captureChannel::portion::blockBytes() const {
  std::size_t total = 0;
  for (std::size_t i = 0; i < pieceCount; ++i) total += pieces[i].size();
  return total;
}

captureChannel::portion captureChannel::next(std::size_t maxBytes) const {
  portion taken;
  const auto readable = ring_.readable();
  const std::size_t available = readable[0].size() + readable[1].size();
  // A piece of the readable bytes at an offset, cut at the ring's end.
  auto piece = [&](std::size_t offset, std::size_t length) {
    if (offset < readable[0].size()) {
      return readable[0].subspan(offset, std::min(length, readable[0].size() - offset));
    }
    return readable[1].subspan(offset - readable[0].size(), length);
  };
  std::size_t offset = 0;
  std::size_t blocks = 0;
  while (offset + sizeof(burstHeader) <= available && taken.pieceCount + 2 <= maxPieces) {
    burstHeader header;
    std::array<std::uint8_t, sizeof(burstHeader)> bytes;
    ring_.copyOut(offset, bytes);
    std::memcpy(&header, bytes.data(), sizeof header);
    if (taken.ringBytes > 0 && blocks + header.blockBytes > maxBytes) break;
    std::size_t at = offset + sizeof(burstHeader);
    std::size_t left = static_cast<std::size_t>(header.blockBytes);
    while (left > 0) {
      auto part = piece(at, left);
      if (part.empty()) return taken;  // cannot happen with what the producer publishes
      taken.pieces[taken.pieceCount++] = part;
      at += part.size();
      left -= part.size();
    }
    blocks += header.blockBytes;
    taken.counted.frames += header.frames;
    taken.counted.dropped += header.dropped;
    offset = at;
    taken.ringBytes = offset;
  }
  return taken;
}

}  // namespace tamrinet::capture
