#include "wire/ethernet.hpp"

#include <algorithm>

#include "wire/bytes.hpp"

namespace tamrinet::wire {

macAddress macAddress::fromBytes(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, length> a{};
  std::copy_n(bytes.begin(), length, a.begin());
  return macAddress(a);
}

void macAddress::copyTo(std::span<std::uint8_t> out) const {
  std::copy(bytes_.begin(), bytes_.end(), out.begin());
}

std::string macAddress::toString() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(17);
  for (std::size_t i = 0; i < length; ++i) {
    if (i != 0) text.push_back(':');
    text.push_back(digits[bytes_[i] >> 4]);
    text.push_back(digits[bytes_[i] & 0x0F]);
  }
  return text;
}

checked<ethernetFrame> ethernetFrame::check(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < ethernetHeaderLength) return refused(malformed::truncated);
  return ethernetFrame(bytes);
}

std::uint16_t ethernetFrame::etherType() const {
  return readU16(bytes_, ethernetOffset::etherType);
}

ethernetRepr ethernetRepr::parse(const ethernetFrame& frame) {
  return {frame.destination(), frame.source(), frame.etherType()};
}

void ethernetRepr::emit(std::span<std::uint8_t> out) const {
  destination.copyTo(out.subspan(ethernetOffset::destination, macAddress::length));
  source.copyTo(out.subspan(ethernetOffset::source, macAddress::length));
  writeU16(out, ethernetOffset::etherType, etherType);
}

}  // namespace tamrinet::wire
