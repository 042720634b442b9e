#include "tunnel/tunnel_message.hpp"

#include <algorithm>

#include "device/frame_bounds.hpp"

namespace tamrinet::tunnel {
namespace {

using device::minFrameSize;
constexpr std::size_t batchHeaderLength = 6;  // magic and count
constexpr std::size_t entryLengthField = 2;

std::size_t readU16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::size_t>(bytes[at]) << 8 | bytes[at + 1];
}

bool isBatch(std::span<const std::uint8_t> message) {
  return message.size() >= batchMagic.size() &&
         std::equal(batchMagic.begin(), batchMagic.end(), message.begin());
}

decodeResult refused(std::string_view why) { return common::unexpected<std::string_view>(why); }

}  // namespace

decodeResult decodeTunnelMessage(std::span<const std::uint8_t> message,
                                 std::vector<frameView>& frames) {
  frames.clear();
  if (!isBatch(message)) {
    if (message.size() < minFrameSize) return refused("short Ethernet frame");
    frames.push_back(message);
    return {};
  }
  if (message.size() < batchHeaderLength) return refused("short batch header");

  const std::size_t count = readU16(message, 4);
  // Every entry takes at least 16 bytes, so a count the message cannot hold is never reserved
  // in full: a 6-byte message claiming 65535 entries does not grow the list.
  frames.reserve(std::min(count, (message.size() - batchHeaderLength) / (entryLengthField + minFrameSize)));
  std::size_t p = batchHeaderLength;
  auto refuse = [&frames](std::string_view why) {
    frames.clear();
    return refused(why);
  };
  for (std::size_t i = 0; i < count; ++i) {
    if (p + entryLengthField > message.size()) return refuse("truncated batch length");
    const std::size_t length = readU16(message, p);
    if (length < minFrameSize || p + entryLengthField + length > message.size()) {
      return refuse("invalid batched Ethernet frame");
    }
    frames.push_back(message.subspan(p + entryLengthField, length));
    p += entryLengthField + length;
  }
  if (p != message.size()) return refuse("trailing batch data");
  return {};
}

}  // namespace tamrinet::tunnel
