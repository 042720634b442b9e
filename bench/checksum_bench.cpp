// Prints how fast the Internet checksum sums the buffers the network sums most: a full TCP
// segment's 1460 bytes (at an even and an odd address) and a 20-byte IPv4 header, and a segment
// summed the way TCP does it, pseudo-header, header and payload in pieces. Bounded by a fixed
// count of rounds; nothing is sent anywhere.
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <random>
#include <span>
#include <vector>

#include "wire/checksum.hpp"

namespace {

using namespace tamrinet;

// The machine is shared: each figure is the fastest of a few runs, in CPU time of this process.
constexpr int runs = 5;
constexpr int rounds = 400'000;

template <class Sum>
void measure(const char* name, std::size_t bytes, Sum sum) {
  std::uint64_t sink = 0;  // keeps the sums from being optimised away
  double best = 0;
  for (int run = 0; run < runs; ++run) {
    const std::clock_t start = std::clock();
    for (int i = 0; i < rounds; ++i) sink += sum();
    const double perCall = 1e9 * double(std::clock() - start) / CLOCKS_PER_SEC / rounds;
    if (run == 0 || perCall < best) best = perCall;
  }
  std::printf("%-40s %6.1f ns  %6.2f GB/s  (%llu)\n", name, best, bytes / best,
              static_cast<unsigned long long>(sink % 10));
}

}  // namespace

int main() {
  std::vector<std::uint8_t> buffer(1600);
  std::mt19937 random(1);
  for (auto& b : buffer) b = static_cast<std::uint8_t>(random());
  const std::span<const std::uint8_t> data(buffer);

  measure("1460 bytes, even address", 1460,
          [&] { return wire::internetChecksum(data.subspan(0, 1460)); });
  measure("1460 bytes, odd address", 1460,
          [&] { return wire::internetChecksum(data.subspan(1, 1460)); });
  measure("20-byte IPv4 header", 20,
          [&] { return wire::internetChecksum(data.subspan(0, 20)); });
  measure("TCP segment: pseudo-header, 20 + 1460", 1480, [&] {
    wire::checksumAccumulator sum;
    sum.addPseudoHeader(common::ipv4Address(10, 77, 0, 1), common::ipv4Address(10, 77, 0, 2), 6,
                        1480);
    sum.add(data.subspan(0, 20));
    sum.add(data.subspan(20, 1460));
    return sum.finish();
  });
}
