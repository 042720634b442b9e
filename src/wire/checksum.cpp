#include "wire/checksum.hpp"

#include <bit>
#include <cstring>

namespace tamrinet::wire {
namespace {

std::uint16_t fold(std::uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

// Ones' complement addition of 64-bit words: the carry out wraps around to bit 0.
std::uint64_t addWithCarry(std::uint64_t a, std::uint64_t b) {
  a += b;
  return a + (a < b);
}

// The folded sum of the bytes as 16-bit words in the machine's byte order, a final odd byte
// padded with zero. RFC 1071 section 2: the sum may be taken over 64-bit words and folded, and
// in either byte order, swapping the result once.
std::uint16_t nativeSum(const std::uint8_t* p, std::size_t n) {
  // Four sums so that the carries of one 32-byte block do not wait on each other.
  std::uint64_t a = 0, b = 0, c = 0, d = 0;
  for (; n >= 32; p += 32, n -= 32) {
    std::uint64_t w[4];
    std::memcpy(w, p, sizeof w);
    a = addWithCarry(a, w[0]);
    b = addWithCarry(b, w[1]);
    c = addWithCarry(c, w[2]);
    d = addWithCarry(d, w[3]);
  }
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    a = addWithCarry(a, w);
  }
  if (n >= 4) {
    std::uint32_t w;
    std::memcpy(&w, p, sizeof w);
    b = addWithCarry(b, w);
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    std::uint16_t w;
    std::memcpy(&w, p, sizeof w);
    c = addWithCarry(c, w);
    p += 2;
    n -= 2;
  }
  if (n > 0) {
    const std::uint8_t padded[2] = {*p, 0};
    std::uint16_t w;
    std::memcpy(&w, padded, sizeof w);
    d = addWithCarry(d, w);
  }
  return fold(addWithCarry(addWithCarry(a, b), addWithCarry(c, d)));
}

std::uint16_t inNetworkOrder(std::uint16_t nativeWord) {
  if constexpr (std::endian::native == std::endian::little) return std::byteswap(nativeWord);
  return nativeWord;
}

}  // namespace

void checksumAccumulator::add(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (oddPending_) {
    sum_ += bytes[0];  // the low half of the word begun by the previous piece
    bytes = bytes.subspan(1);
    oddPending_ = false;
  }
  sum_ += inNetworkOrder(nativeSum(bytes.data(), bytes.size()));
  oddPending_ = bytes.size() % 2 != 0;
}

void checksumAccumulator::add16(std::uint16_t word) {
  if (!oddPending_) {
    sum_ += word;
    return;
  }
  std::uint8_t bytes[2] = {static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
  add(bytes);
}

void checksumAccumulator::add32(std::uint32_t value) {
  add16(static_cast<std::uint16_t>(value >> 16));
  add16(static_cast<std::uint16_t>(value));
}

void checksumAccumulator::addPseudoHeader(common::ipv4Address source,
                                          common::ipv4Address destination, std::uint8_t protocol,
                                          std::size_t length) {
  add32(source.value());
  add32(destination.value());
  add16(protocol);
  add16(static_cast<std::uint16_t>(length));
}

std::uint16_t checksumAccumulator::finish() const {
  return static_cast<std::uint16_t>(~fold(sum_));
}

std::uint16_t internetChecksum(std::span<const std::uint8_t> bytes) {
  checksumAccumulator sum;
  sum.add(bytes);
  return sum.finish();
}

std::uint16_t checksumAdjust(std::uint16_t checksum, std::uint16_t oldWord,
                             std::uint16_t newWord) {
  // HC' = ~(~HC + ~m + m')
  std::uint64_t sum = static_cast<std::uint16_t>(~checksum);
  sum += static_cast<std::uint16_t>(~oldWord);
  sum += newWord;
  return static_cast<std::uint16_t>(~fold(sum));
}

}  // namespace tamrinet::wire
