// The Internet checksum (RFC 1071): the ones' complement of the ones' complement sum of the data
// taken as big-endian 16-bit words, an odd final byte padded with zero. Sums may be built in
// pieces (pseudo-header, header, payload) even when a piece has an odd length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/ipv4_address.hpp"

namespace tamrinet::wire {

class checksumAccumulator {
 public:
  void add(std::span<const std::uint8_t> bytes);
  void add16(std::uint16_t word);
  void add32(std::uint32_t value);
  // The TCP/UDP pseudo-header of RFC 768 / RFC 793 section 3.1.
  void addPseudoHeader(common::ipv4Address source, common::ipv4Address destination,
                       std::uint8_t protocol, std::size_t length);
  // The checksum field value: the complement of the folded sum.
  std::uint16_t finish() const;

 private:
  std::uint64_t sum_ = 0;
  bool oddPending_ = false;  // the last add() ended inside a word; its byte is in sum_ high
};

std::uint16_t internetChecksum(std::span<const std::uint8_t> bytes);

// RFC 1624 equation 3: the checksum after one 16-bit word of the data changed from oldWord to
// newWord, without summing the data again.
std::uint16_t checksumAdjust(std::uint16_t checksum, std::uint16_t oldWord, std::uint16_t newWord);

}  // namespace tamrinet::wire
