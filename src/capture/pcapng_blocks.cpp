#include "capture/pcapng_blocks.hpp"

#include <algorithm>

namespace tamrinet::capture {

namespace {

constexpr std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Little-endian bytes at a cursor; the block builders below know their sizes in advance.
struct byteCursor {
  std::uint8_t* at;

  void u16(std::uint16_t v) {
    at[0] = static_cast<std::uint8_t>(v);
    at[1] = static_cast<std::uint8_t>(v >> 8);
    at += 2;
  }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
    at += 4;
  }
  void u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v));
    u32(static_cast<std::uint32_t>(v >> 32));
  }
  // A timestamp is two 32-bit words, the upper half first.
  void timestamp(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v >> 32));
    u32(static_cast<std::uint32_t>(v));
  }
  void bytes(std::string_view text) {
    std::copy(text.begin(), text.end(), at);
    at += text.size();
  }
  void zeros(std::size_t n) {
    std::fill_n(at, n, std::uint8_t{0});
    at += n;
  }
};

// A block assembled in a string: options are appended, then finish() writes the total length at
// both ends.
class blockBuilder {
 public:
  explicit blockBuilder(std::uint32_t type) {
    u32(type);
    u32(0);  // total length, set by finish()
  }

  void u16(std::uint16_t v) { put(v, 2); }
  void u32(std::uint32_t v) { put(v, 4); }
  void u64(std::uint64_t v) { put(v, 8); }
  void timestamp(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v >> 32));
    u32(static_cast<std::uint32_t>(v));
  }

  void textOption(std::uint16_t code, std::string_view text) {
    if (text.empty()) return;
    text = text.substr(0, 0xFFFF);
    u16(code);
    u16(static_cast<std::uint16_t>(text.size()));
    out_.append(text);
    out_.append(padded(text.size()) - text.size(), '\0');
  }
  void u64Option(std::uint16_t code, std::uint64_t v) {
    u16(code);
    u16(8);
    u64(v);
  }
  void timestampOption(std::uint16_t code, std::uint64_t v) {
    u16(code);
    u16(8);
    timestamp(v);
  }

  std::string finish() {
    u16(0);  // opt_endofopt
    u16(0);
    const auto total = static_cast<std::uint32_t>(out_.size() + 4);
    u32(total);
    byteCursor{reinterpret_cast<std::uint8_t*>(out_.data()) + 4}.u32(total);
    return std::move(out_);
  }

 private:
  void put(std::uint64_t v, int size) {
    for (int i = 0; i < size; ++i) out_.push_back(static_cast<char>(v >> (8 * i)));
  }

  std::string out_;
};

}  // namespace

std::size_t enhancedPacketSize(const packetRecord& record) {
  const std::size_t length = record.frame.size();
  const std::size_t kept =
      record.snaplen == 0 ? length : std::min<std::size_t>(length, record.snaplen);
  const std::size_t comment = std::min(record.comment.size(), maxPacketComment);
  return 28 + padded(kept) + 8 + (record.dropsBefore > 0 ? 12 : 0) +
         (comment > 0 ? 4 + padded(comment) : 0) + 4 + 4;
}

packetBlockParts enhancedPacket(const packetRecord& record) {
  packetBlockParts parts;
  const std::size_t length = record.frame.size();
  const std::size_t kept =
      record.snaplen == 0 ? length : std::min<std::size_t>(length, record.snaplen);
  parts.data = record.frame.first(kept);
  const std::string_view comment = record.comment.substr(0, maxPacketComment);

  byteCursor tail{parts.tail.data()};
  tail.zeros(padded(kept) - kept);
  tail.u16(epbFlags);
  tail.u16(4);
  tail.u32(static_cast<std::uint32_t>(record.direction));
  if (record.dropsBefore > 0) {
    tail.u16(epbDropCount);
    tail.u16(8);
    tail.u64(record.dropsBefore);
  }
  if (!comment.empty()) {
    tail.u16(optComment);
    tail.u16(static_cast<std::uint16_t>(comment.size()));
    tail.bytes(comment);
    tail.zeros(padded(comment.size()) - comment.size());
  }
  tail.u32(0);  // opt_endofopt
  const std::size_t beforeLength = static_cast<std::size_t>(tail.at - parts.tail.data());
  parts.size = parts.head.size() + kept + beforeLength + 4;
  const auto total = static_cast<std::uint32_t>(parts.size);
  tail.u32(total);
  parts.tailSize = beforeLength + 4;

  byteCursor head{parts.head.data()};
  head.u32(enhancedPacketType);
  head.u32(total);
  head.u32(0);  // interface 0
  head.timestamp(record.timestampNs);
  head.u32(static_cast<std::uint32_t>(kept));
  head.u32(static_cast<std::uint32_t>(length));
  return parts;
}

std::string captureHeader(std::string_view application, std::string_view interfaceName,
                          std::string_view interfaceDescription, std::uint32_t snaplen) {
  blockBuilder section(sectionHeaderType);
  section.u32(byteOrderMagic);
  section.u16(1);  // major version
  section.u16(0);  // minor version
  section.u64(~std::uint64_t{0});  // section length: not known (-1)
  section.textOption(shbUserApplication, application);

  blockBuilder interface(interfaceDescriptionType);
  interface.u16(linkTypeEthernet);
  interface.u16(0);  // reserved
  interface.u32(snaplen);
  interface.textOption(ifName, interfaceName);
  interface.textOption(ifDescription, interfaceDescription);
  interface.u16(ifTimestampResolution);
  interface.u16(1);
  interface.u32(9);  // 10^-9 s, then three bytes of padding (little-endian: the 9 comes first)
  return section.finish() + interface.finish();
}

std::string interfaceStatistics(const captureStatistics& s) {
  blockBuilder block(interfaceStatisticsType);
  block.u32(0);  // interface 0
  block.timestamp(s.timestampNs);
  block.textOption(optComment, s.comment);
  block.timestampOption(isbStartTime, s.startNs);
  block.timestampOption(isbEndTime, s.timestampNs);
  block.u64Option(isbReceived, s.framesSeen);
  block.u64Option(isbSystemDropped, s.framesDropped);
  block.u64Option(isbDelivered, s.framesDelivered);
  return block.finish();
}

}  // namespace tamrinet::capture
