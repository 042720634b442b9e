#include "gateway/capture_feed.hpp"

#include <chrono>

namespace tamrinet::gateway {

std::optional<std::uint64_t> captureFeed::burstTime() {
  if (stopped_) return std::nullopt;
  const std::uint64_t generation = readers_.generation();
  if (generation != generation_) {
    readersSeen_ = readers_.list();
    generation_ = generation;
  }
  if (readersSeen_.empty()) return std::nullopt;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
}

void captureFeed::show(std::span<const shownFrame> frames, std::uint64_t timeNs) {
  if (stopped_ || frames.empty()) return;
  for (const auto& reader : readersSeen_) {
    reader->channel.beginBurst();
    for (const shownFrame& shown : frames) {
      capture::packetRecord record;
      record.timestampNs = timeNs;
      record.direction = shown.direction;
      record.frame = shown.frame;
      record.snaplen = reader->request.snaplen;
      if (shown.refused) record.comment = refusedFrameComment;
      reader->channel.add(record);
    }
    const auto counted = reader->channel.endBurst();
    reader->framesSeen.fetch_add(counted.frames, std::memory_order_relaxed);
    if (counted.dropped > 0) reader->framesDropped.fetch_add(counted.dropped, std::memory_order_relaxed);
    if (reader->waiting.exchange(false, std::memory_order_seq_cst)) reader->wake();
  }
}

void captureFeed::stop() {
  stopped_ = true;
  readersSeen_.clear();
}

}  // namespace tamrinet::gateway
