// Toward the guest, the TCP segments of one flow that a burst of frames carries back to back are
// joined into one large segment, which the TAP's virtio-net header hands to the guest's kernel as
// a virtio NIC with segmentation offload would (GSO): one write and one pass through the guest's
// TCP for a whole burst instead of one per segment. The guest reads the same bytes.
//
// Only what Linux's own receive offload (GRO) would join is joined: IPv4 without options or
// fragments; TCP with ACK set and none of SYN, FIN, RST, URG, ECE, CWR; the same hardware and IP
// addresses, ports, TOS, TTL, don't-fragment bit, acknowledgment number and options; each
// segment's sequence number where the one before ended, and every segment but the last exactly
// as long as the first. The joined segment keeps the first one's header with the last one's
// window and PSH when any had it; its IP packet stays within 64 KiB. Every other frame is written
// as it came, behind an empty virtio-net header.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tamrinet::tools {

// struct virtio_net_hdr (no mergeable buffers): what the TAP reads and writes before each frame
// once it is made with IFF_VNET_HDR. Little-endian, as on the machines we run on.
inline constexpr std::size_t vnetHeaderSize = 10;

struct tapWrite {
  std::array<std::uint8_t, vnetHeaderSize> header{};
  std::span<const std::uint8_t> frame;  // the burst's own frame, or one the coalescer joined
};

class segmentCoalescer {
 public:
  // The TAP writes for a burst, in order; valid until the next call (they may point into the
  // frames given).
  std::span<const tapWrite> coalesce(std::span<const std::span<const std::uint8_t>> frames);

 private:
  std::vector<tapWrite> writes_;
  std::vector<std::vector<std::uint8_t>> joined_;  // reused from burst to burst
  std::size_t joinedUsed_ = 0;
};

}  // namespace tamrinet::tools
