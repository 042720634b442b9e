/*
 * Computes the Internet checksum over data that may arrive in pieces. Big-endian 16-bit words
 * gather in a 64-bit sum, whose carries wait there until finish() folds and inverts it. Pieces
 * must be added in order, since an odd length shifts how the next piece is paired.
 */
#include "usernet/wire/checksum.hpp"

namespace tamrinet::usernet::wire {
namespace {

// One round can carry again: 0x1FFFF becomes 0x10000, then 1.
std::uint16_t fold(std::uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

}  // namespace

void checksumAccumulator::add(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  if (oddPending_ && !bytes.empty()) {
    sum_ += bytes[0];  // the low half of the word begun by the previous piece
    oddPending_ = false;
    i = 1;
  }
  for (; i + 1 < bytes.size(); i += 2) sum_ += (std::uint32_t{bytes[i]} << 8) | bytes[i + 1];
  // A last odd byte counts as a high half padded with zero until the next piece fills it: 0x12
  // then 0x34 adds 0x1200 + 0x34 = 0x1234.
  if (i < bytes.size()) {
    sum_ += std::uint32_t{bytes[i]} << 8;
    oddPending_ = true;
  }
}

void checksumAccumulator::add16(std::uint16_t word) {
  // Goes through add() so that a pending odd byte still pairs correctly.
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
  // Replacing word 1 by 2 under checksum 0xFFFE sums 1 + 0xFFFE + 2 = 0x10001, folds to 2 and
  // returns 0xFFFD.
  sum += static_cast<std::uint16_t>(~oldWord);
  sum += newWord;
  return static_cast<std::uint16_t>(~fold(sum));
}

}  // namespace tamrinet::usernet::wire
