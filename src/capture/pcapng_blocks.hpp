// The pcapng blocks of a live capture of the tunnel: one section header, one Ethernet interface,
// an Enhanced Packet Block per frame, and Interface Statistics at the end. Written little-endian
// whatever the host (the section header's byte-order magic says so to the reader); every block
// and option is padded with zeros to 32 bits, and a block's total length stands at both its ends.
// Timestamps count nanoseconds since 1970 (the interface says so with if_tsresol 9).
//
// A packet block is made in three parts (head, the frame's captured bytes, tail), so that the
// frame is copied once, straight from the relay into wherever the block goes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tamrinet::capture {

inline constexpr std::uint32_t sectionHeaderType = 0x0A0D0D0A;
inline constexpr std::uint32_t interfaceDescriptionType = 1;
inline constexpr std::uint32_t interfaceStatisticsType = 5;
inline constexpr std::uint32_t enhancedPacketType = 6;
inline constexpr std::uint32_t byteOrderMagic = 0x1A2B3C4D;
inline constexpr std::uint16_t linkTypeEthernet = 1;

// Option codes (each list ends with code 0, length 0).
inline constexpr std::uint16_t optComment = 1;
inline constexpr std::uint16_t shbUserApplication = 4;
inline constexpr std::uint16_t ifName = 2;
inline constexpr std::uint16_t ifDescription = 3;
inline constexpr std::uint16_t ifTimestampResolution = 9;
inline constexpr std::uint16_t epbFlags = 2;
inline constexpr std::uint16_t epbDropCount = 4;
inline constexpr std::uint16_t isbStartTime = 2;
inline constexpr std::uint16_t isbEndTime = 3;
inline constexpr std::uint16_t isbReceived = 4;
inline constexpr std::uint16_t isbSystemDropped = 7;
inline constexpr std::uint16_t isbDelivered = 8;

// The epb_flags direction bits: the interface is the gateway's end of the tunnel, so what the
// guest sends comes in and what it is sent goes out.
enum class frameDirection : std::uint32_t { fromGuest = 1, toGuest = 2 };

// A packet block's comment is at most this long (longer ones are cut); it keeps the tail small.
inline constexpr std::size_t maxPacketComment = 64;

struct packetRecord {
  std::uint64_t timestampNs = 0;
  frameDirection direction = frameDirection::fromGuest;
  std::span<const std::uint8_t> frame;  // the whole frame
  std::uint32_t snaplen = 0;            // bytes kept of it; 0 keeps all
  std::uint64_t dropsBefore = 0;        // frames lost just before this one (epb_dropcount, if > 0)
  std::string_view comment;             // none when empty
};

// head (28 bytes) + data + tail = one Enhanced Packet Block of `size` bytes.
struct packetBlockParts {
  std::array<std::uint8_t, 28> head{};
  std::span<const std::uint8_t> data;
  std::array<std::uint8_t, 3 + 8 + 12 + 4 + maxPacketComment + 4 + 4> tail{};
  std::size_t tailSize = 0;
  std::size_t size = 0;

  std::span<const std::uint8_t> tailBytes() const { return {tail.data(), tailSize}; }
};

packetBlockParts enhancedPacket(const packetRecord& record);
// The size enhancedPacket's block will have, cheaply: a full ring is told before the block is made.
std::size_t enhancedPacketSize(const packetRecord& record);

// Section header (section length unknown) and the interface 0 with the given snap length.
std::string captureHeader(std::string_view application, std::string_view interfaceName,
                          std::string_view interfaceDescription, std::uint32_t snaplen);

struct captureStatistics {
  std::uint64_t timestampNs = 0;  // now: also the end time
  std::uint64_t startNs = 0;
  std::uint64_t framesSeen = 0;       // isb_ifrecv: frames the tunnel carried while capturing
  std::uint64_t framesDropped = 0;    // isb_osdrop: of those, lost because the reader fell behind
  std::uint64_t framesDelivered = 0;  // isb_usrdeliv
  std::string_view comment;
};

std::string interfaceStatistics(const captureStatistics& statistics);

}  // namespace tamrinet::capture
