#include "wire/checksum.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <vector>

#include "support/usernet_frames.hpp"

namespace tamrinet::wire {
namespace {

using testsupport::bytes;

TEST(checksum, matchesTheWorkedExampleOfRfc1071) {
  // RFC 1071 section 3: the words 0001 f203 f4f5 f6f7 sum to ddf2.
  bytes data{0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
  EXPECT_EQ(internetChecksum(data), static_cast<std::uint16_t>(~0xDDF2));
}

TEST(checksum, agreesWithAPlainImplementationForEveryLengthAndSplit) {
  for (std::size_t n = 0; n < 70; ++n) {
    bytes data = testsupport::pattern(n, static_cast<std::uint8_t>(n));
    std::uint16_t expected = testsupport::onesComplementChecksum(data);
    EXPECT_EQ(internetChecksum(data), expected) << "length " << n;
    // Summed in two pieces split anywhere, odd splits included.
    for (std::size_t split = 0; split <= n; ++split) {
      checksumAccumulator sum;
      sum.add(std::span(data).first(split));
      sum.add(std::span(data).subspan(split));
      ASSERT_EQ(sum.finish(), expected) << "length " << n << " split " << split;
    }
  }
}

// The checksum as RFC 1071 defines it: big-endian 16-bit words, an odd last byte padded with
// zero, summed and folded.
std::uint16_t wordByWordChecksum(std::span<const std::uint8_t> data) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < data.size(); i += 2)
    sum += std::uint64_t{data[i]} << 8 | (i + 1 < data.size() ? data[i + 1] : 0);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// Every length up to 2000 at random addresses, whole and cut into one to five pieces at random
// (odd cuts included), with 16-bit words added between pieces now and then. All-0xFF data makes
// every 64-bit addition carry; all-zero data is the sum whose checksum must stay 0xFFFF.
TEST(checksum, wideSumsAgreeWithWordByWordForEveryLengthAddressAndSplit) {
  std::mt19937 random(1071);
  struct content {
    const char* name;
    std::function<std::uint8_t()> next;
  };
  const content contents[] = {
      {"random", [&] { return static_cast<std::uint8_t>(random()); }},
      {"all 0xFF", [] { return std::uint8_t{0xFF}; }},
      {"all zero", [] { return std::uint8_t{0}; }},
      {"0xFF, some 0xFE", [&] { return static_cast<std::uint8_t>(random() % 50 ? 0xFF : 0xFE); }},
  };
  std::vector<std::uint8_t> buffer(2000 + 16);
  for (const auto& c : contents) {
    for (std::size_t n = 0; n <= 2000; ++n) {
      const std::size_t offset = random() % 16;
      for (std::size_t i = 0; i < n; ++i) buffer[offset + i] = c.next();
      const std::span<const std::uint8_t> data = std::span(buffer).subspan(offset, n);
      ASSERT_EQ(internetChecksum(data), wordByWordChecksum(data))
          << c.name << ", length " << n << ", offset " << offset;

      std::vector<std::size_t> cuts{0, n};
      for (std::size_t k = random() % 5; k > 0; --k) cuts.push_back(n == 0 ? 0 : random() % (n + 1));
      std::sort(cuts.begin(), cuts.end());
      checksumAccumulator sum;
      std::vector<std::uint8_t> summed;  // everything added, in order
      for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        auto piece = data.subspan(cuts[i], cuts[i + 1] - cuts[i]);
        sum.add(piece);
        summed.insert(summed.end(), piece.begin(), piece.end());
        if (random() % 4 == 0) {
          auto word = static_cast<std::uint16_t>(random());
          sum.add16(word);
          summed.push_back(static_cast<std::uint8_t>(word >> 8));
          summed.push_back(static_cast<std::uint8_t>(word));
        }
      }
      ASSERT_EQ(sum.finish(), wordByWordChecksum(summed))
          << c.name << ", length " << n << ", offset " << offset << ", " << cuts.size() - 1
          << " pieces";
    }
  }
}

TEST(checksum, aPacketCarryingItsChecksumSumsToZero) {
  bytes data = testsupport::pattern(41);
  data[0] = data[1] = 0;
  std::uint16_t sum = internetChecksum(data);
  data[0] = static_cast<std::uint8_t>(sum >> 8);
  data[1] = static_cast<std::uint8_t>(sum);
  EXPECT_EQ(internetChecksum(data), 0);
}

TEST(checksum, pseudoHeaderAddsAddressesProtocolAndLength) {
  checksumAccumulator sum;
  sum.addPseudoHeader(common::ipv4Address(10, 77, 0, 1), common::ipv4Address(192, 0, 2, 7), 17,
                      1234);
  bytes same{10, 77, 0, 1, 192, 0, 2, 7, 0, 17, 0x04, 0xD2};
  EXPECT_EQ(sum.finish(), testsupport::onesComplementChecksum(same));
}

TEST(checksum, adjustingForOneChangedWordEqualsSummingAgain) {
  for (std::uint8_t seed = 1; seed < 60; ++seed) {
    bytes data = testsupport::pattern(32, seed);
    std::uint16_t before = internetChecksum(data);
    std::size_t at = (seed % 16) * 2;
    std::uint16_t oldWord = static_cast<std::uint16_t>(data[at] << 8 | data[at + 1]);
    // Include the words that make ones' complement arithmetic tricky.
    std::uint16_t newWord = seed % 3 == 0 ? 0x0000 : seed % 3 == 1 ? 0xFFFF : seed * 977;
    data[at] = static_cast<std::uint8_t>(newWord >> 8);
    data[at + 1] = static_cast<std::uint8_t>(newWord);
    std::uint16_t after = internetChecksum(data);
    std::uint16_t adjusted = checksumAdjust(before, oldWord, newWord);
    // 0x0000 and 0xFFFF are the same value in ones' complement; both verify.
    if (after == 0xFFFF || after == 0x0000)
      EXPECT_TRUE(adjusted == 0xFFFF || adjusted == 0x0000) << int(seed);
    else
      EXPECT_EQ(adjusted, after) << int(seed);
  }
}

}  // namespace
}  // namespace tamrinet::wire
