// One reader's capture on its way from the tunnel: bursts of Enhanced Packet Blocks in a
// captureRing, each behind a small header of the channel's own that says how many bytes of
// blocks follow and how many frames the burst offered and lost. The reader takes whole bursts,
// so its counts match the blocks it has written to the frame: its statistics at the end say
// exactly what it got, whatever the producer does meanwhile.
//
// Producer (the relay): beginBurst, add per frame, endBurst, which publishes. A frame whose
// block does not fit is lost and counted, and the next block that goes in says how many were
// lost before it (epb_dropcount). A burst that could keep none of its blocks (not even room for
// its header) leaves nothing in the ring: its frames, all lost, are counted in the next burst
// that does, and until then in unpublishedLosses(). Consumer (the reader): next, then release
// once the portion is out.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "capture/capture_ring.hpp"
#include "capture/pcapng_blocks.hpp"

namespace tamrinet::capture {

class captureChannel {
 public:
  explicit captureChannel(std::size_t capacity) : ring_(capacity) {}

  struct burstCount {
    std::uint64_t frames = 0;   // offered
    std::uint64_t dropped = 0;  // of them, lost
  };

  // Producer.
  void beginBurst();
  void add(packetRecord record);  // its dropsBefore is the channel's to set
  burstCount endBurst();

  // Consumer: whole bursts from the oldest on, up to maxBytes of blocks (always at least one
  // burst when any is published), as pieces valid until release().
  static constexpr std::size_t maxPieces = 32;
  struct portion {
    std::array<std::span<const std::uint8_t>, maxPieces> pieces{};
    std::size_t pieceCount = 0;
    burstCount counted;           // what the bursts offered and lost
    std::size_t ringBytes = 0;    // headers included
    std::size_t blockBytes() const;
    bool empty() const { return ringBytes == 0; }
  };
  portion next(std::size_t maxBytes) const;
  void release(const portion& taken) { ring_.consume(taken.ringBytes); }
  bool empty() const { return ring_.empty(); }
  // Frames lost in bursts that left nothing in the ring and are not yet counted in one that
  // did: a reader that ends counts them as seen and lost. Every such frame was lost, so the
  // counts stay consistent however the producer moves meanwhile.
  std::uint64_t unpublishedLosses() const { return carried_.load(std::memory_order_acquire); }

 private:
  struct burstHeader {
    std::uint64_t blockBytes = 0;
    std::uint64_t frames = 0;
    std::uint64_t dropped = 0;
  };

  captureRing ring_;
  // The producer's own.
  std::optional<std::uint64_t> headerAt_;
  burstHeader burst_;
  std::uint64_t dropsUnreported_ = 0;
  // Written by the producer only.
  std::atomic<std::uint64_t> carried_{0};
};

}  // namespace tamrinet::capture
