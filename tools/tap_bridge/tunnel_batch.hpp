// Packs guest frames into the messages the bridge sends on /v1/ethernet. A lone frame is the whole
// message; several frames, or a frame whose first bytes would read as the batch marker, travel as
// a batch: the marker (tunnel::batchMagic), a 2-byte big-endian count, then per frame a 2-byte
// big-endian length and the frame. Written from the message format, not from the gateway's
// decoder, so that the two check each other; only the marker is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tunnel/tunnel_message.hpp"

namespace tamrinet::tools {

inline constexpr std::size_t tunnelMessageLimit = 1024 * 1024;  // the gateway's read limit
inline constexpr std::size_t batchedFrameLimit = 65535;           // the width of an entry's length
inline constexpr std::size_t shortestTunnelFrame = 14;            // an Ethernet header

// Whether `frame` can travel as a message of its own: long enough, and not read as a batch.
bool singleFrameMessage(std::span<const std::uint8_t> frame);

class tunnelMessageBuilder {
 public:
  // At most maxFrames frames (and 65535, the count's width) go into one message.
  explicit tunnelMessageBuilder(std::size_t maxFrames);

  // Builds the next message from the front of `frames`; gives how many frames it used up, at least
  // one when `frames` is not empty. A frame the format cannot carry (shorter than 14 bytes, or
  // longer than 65535 bytes and opening with the marker) is used up without going into the
  // message, and counted in skipped().
  std::size_t build(std::span<const std::vector<std::uint8_t>> frames);

  // The message last built; empty when every frame it used up was skipped.
  std::span<const std::uint8_t> message() const { return message_; }
  std::size_t framesInMessage() const { return framesInMessage_; }
  bool batched() const { return batched_; }
  std::uint64_t skipped() const { return skipped_; }

 private:
  std::size_t maxFrames_;
  std::vector<std::uint8_t> message_;
  std::size_t framesInMessage_ = 0;
  bool batched_ = false;
  std::uint64_t skipped_ = 0;
};

}  // namespace tamrinet::tools
