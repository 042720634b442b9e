#include "wire/tcp.hpp"

#include <algorithm>

#include "wire/bytes.hpp"
#include "wire/checksum.hpp"
#include "wire/ipv4.hpp"

namespace tamrinet::wire {
namespace {

namespace kind {
constexpr std::uint8_t end = 0;
constexpr std::uint8_t nop = 1;
constexpr std::uint8_t mss = 2;
constexpr std::uint8_t windowScale = 3;
constexpr std::uint8_t sackPermitted = 4;
constexpr std::uint8_t sack = 5;
constexpr std::uint8_t timestamp = 8;
}  // namespace kind

// An option's length byte counts its kind and length bytes too.
namespace optionLength {
constexpr std::uint8_t mss = 4;
constexpr std::uint8_t windowScale = 3;
constexpr std::uint8_t sackPermitted = 2;
constexpr std::uint8_t timestamp = 10;
constexpr std::uint8_t sackHead = 2;  // followed by the blocks
}  // namespace optionLength
constexpr std::size_t sackBlockLength = 8;  // left and right edge

// RFC 7323 section 2.3: a shift above 14 is taken as 14.
constexpr std::uint8_t maxWindowShift = 14;

}  // namespace

std::size_t tcpOptions::length() const {
  std::size_t n = 0;
  if (mss) n += 4;
  if (windowScale) n += 4;     // NOP + 3
  if (sackPermitted && timestamp) {
    n += 12;  // SACK-permitted stands in for the two NOPs before the timestamp
  } else if (sackPermitted || timestamp) {
    n += sackPermitted ? 4 : 12;
  }
  if (sackCount) n += 4 + 8 * std::size_t{sackCount};  // NOP NOP + 2 + 8n
  return n;
}

checked<tcpPacket> tcpPacket::check(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < tcpMinimumHeader) return refused(malformed::truncated);
  std::size_t header = (std::size_t{bytes[tcpOffset::dataOffset]} >> 4) * 4;
  if (header < tcpMinimumHeader || header > bytes.size()) {
    return refused(malformed::badHeaderLength);
  }
  return tcpPacket(bytes);
}

std::uint16_t tcpPacket::sourcePort() const { return readU16(bytes_, tcpOffset::sourcePort); }
std::uint16_t tcpPacket::destinationPort() const {
  return readU16(bytes_, tcpOffset::destinationPort);
}
std::uint32_t tcpPacket::sequence() const { return readU32(bytes_, tcpOffset::sequence); }
std::uint32_t tcpPacket::acknowledgment() const {
  return readU32(bytes_, tcpOffset::acknowledgment);
}
std::uint16_t tcpPacket::window() const { return readU16(bytes_, tcpOffset::window); }
std::uint16_t tcpPacket::checksum() const { return readU16(bytes_, tcpOffset::checksum); }

tcpOptions tcpPacket::options() const {
  tcpOptions out;
  auto area = bytes_.subspan(tcpMinimumHeader, headerLength() - tcpMinimumHeader);
  std::size_t i = 0;
  while (i < area.size()) {
    const std::uint8_t k = area[i];
    if (k == kind::end) break;
    if (k == kind::nop) {
      ++i;
      continue;
    }
    if (i + 1 >= area.size()) break;
    const std::size_t len = area[i + 1];
    if (len < 2 || i + len > area.size()) break;
    auto body = area.subspan(i + 2, len - 2);
    switch (k) {
      case kind::mss:
        if (len == optionLength::mss) out.mss = readU16(body, 0);
        break;
      case kind::windowScale:
        if (len == optionLength::windowScale) out.windowScale = std::min(body[0], maxWindowShift);
        break;
      case kind::sackPermitted:
        if (len == optionLength::sackPermitted) out.sackPermitted = true;
        break;
      case kind::timestamp:
        if (len == optionLength::timestamp) {
          out.timestamp = tcpTimestamp{readU32(body, 0), readU32(body, 4)};
        }
        break;
      case kind::sack:
        if ((len - optionLength::sackHead) % sackBlockLength == 0) {
          out.sackCount = 0;
          for (std::size_t b = 0;
               b + sackBlockLength <= body.size() && out.sackCount < tcpOptions::maxSackBlocks;
               b += sackBlockLength) {
            out.sack[out.sackCount++] = {readU32(body, b), readU32(body, b + 4)};
          }
        }
        break;
      default:
        break;
    }
    i += len;
  }
  return out;
}

bool tcpPacket::checksumValid(common::ipv4Address source, common::ipv4Address destination) const {
  checksumAccumulator sum;
  sum.addPseudoHeader(source, destination, ipProtocol::tcp, bytes_.size());
  sum.add(bytes_);
  return sum.finish() == 0;
}

std::size_t tcpRepr::emit(std::span<std::uint8_t> out, common::ipv4Address source,
                          common::ipv4Address destination, std::span<const std::uint8_t> first,
                          std::span<const std::uint8_t> second) const {
  const std::size_t header = headerLength();
  writeU16(out, tcpOffset::sourcePort, sourcePort);
  writeU16(out, tcpOffset::destinationPort, destinationPort);
  writeU32(out, tcpOffset::sequence, sequence);
  writeU32(out, tcpOffset::acknowledgment, acknowledgment);
  out[tcpOffset::dataOffset] = static_cast<std::uint8_t>((header / 4) << 4);
  out[tcpOffset::flags] = flags;
  writeU16(out, tcpOffset::window, window);
  writeU16(out, tcpOffset::checksum, 0);
  writeU16(out, tcpOffset::urgentPointer, 0);  // no urgent data is ever sent

  std::size_t i = tcpMinimumHeader;
  auto put = [&](std::uint8_t b) { out[i++] = b; };
  if (options.mss) {
    put(kind::mss);
    put(optionLength::mss);
    writeU16(out, i, *options.mss);
    i += 2;
  }
  if (options.sackPermitted && options.timestamp) {
    put(kind::sackPermitted);
    put(optionLength::sackPermitted);
  } else if (options.sackPermitted) {
    put(kind::nop);
    put(kind::nop);
    put(kind::sackPermitted);
    put(optionLength::sackPermitted);
  }
  if (options.timestamp) {
    if (!options.sackPermitted) {
      put(kind::nop);
      put(kind::nop);
    }
    put(kind::timestamp);
    put(optionLength::timestamp);
    writeU32(out, i, options.timestamp->value);
    writeU32(out, i + 4, options.timestamp->echo);
    i += 8;
  }
  if (options.windowScale) {
    put(kind::nop);
    put(kind::windowScale);
    put(optionLength::windowScale);
    put(*options.windowScale);
  }
  if (options.sackCount) {
    put(kind::nop);
    put(kind::nop);
    put(kind::sack);
    put(static_cast<std::uint8_t>(optionLength::sackHead + sackBlockLength * options.sackCount));
    for (std::uint8_t b = 0; b < options.sackCount; ++b) {
      writeU32(out, i, options.sack[b].left);
      writeU32(out, i + 4, options.sack[b].right);
      i += sackBlockLength;
    }
  }

  // std::copy, not memcpy: an empty piece may have no data pointer at all.
  auto at = std::copy(first.begin(), first.end(),
                      out.begin() + static_cast<std::ptrdiff_t>(header));
  std::copy(second.begin(), second.end(), at);
  const std::size_t length = header + first.size() + second.size();
  checksumAccumulator sum;
  sum.addPseudoHeader(source, destination, ipProtocol::tcp, length);
  sum.add(out.first(length));
  writeU16(out, tcpOffset::checksum, sum.finish());
  return length;
}

}  // namespace tamrinet::wire
