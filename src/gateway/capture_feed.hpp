// A tunnel's side of the live captures: after each burst of frames that went through (a guest
// message written to the device, a lot sent to the browser), show() puts the burst into every
// reader's channel as Enhanced Packet Blocks, publishes it, and wakes the readers that wait for
// it. Only on the tunnel's strand; no lock, and nothing waits for a reader: a frame that does
// not fit into a reader's ring is lost to that reader and counted. A burst that did not go
// through (the device or the page refused it, and the tunnel ends) is not shown.
//
// With nobody capturing a burst costs one atomic load (burstTime). The list of readers is copied
// from captureReaders only when its generation moved. stop() lets go of the readers when the
// tunnel ends, before its VM slot is freed, so that the next tunnel's relay takes over as the
// rings' one producer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "capture/pcapng_blocks.hpp"
#include "gateway/capture_readers.hpp"

namespace tamrinet::gateway {

// A frame of a burst as the relay saw it.
struct shownFrame {
  std::span<const std::uint8_t> frame;
  capture::frameDirection direction = capture::frameDirection::fromGuest;
  bool refused = false;  // the egress policy refused it
};

inline constexpr std::string_view refusedFrameComment = "refused by the egress policy";

class captureFeed {
 public:
  explicit captureFeed(captureReaders& readers) : readers_(readers) {}

  // At the start of a burst: the time to stamp its frames with (nanoseconds since 1970), or
  // nothing when nobody captures.
  std::optional<std::uint64_t> burstTime();

  void show(std::span<const shownFrame> frames, std::uint64_t timeNs);

  void stop();

 private:
  captureReaders& readers_;
  std::uint64_t generation_ = 0;  // of the copy below
  std::vector<std::shared_ptr<captureReader>> readersSeen_;
  bool stopped_ = false;
};

}  // namespace tamrinet::gateway
