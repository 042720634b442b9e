// Fuzz target: allowGuestFrame under a fuzzed policy, checked frame by frame against a reference
// written from the rules in octets, and isPrivateOrSpecial against the same reference.
//
// Input: one flags byte (bit 0 allowPrivate, bit 1 guest network set), the guest network's
// address (4 bytes) and prefix length (1 byte, taken modulo 33), then the frame.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "fuzz_reader.hpp"
#include "tunnel/packet_policy.hpp"

namespace {

using tamrinet::common::ipv4Address;
using tamrinet::common::ipv4Prefix;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

bool referencePrivateOrSpecial(std::uint8_t a, std::uint8_t b) {
  return a == 10 ||                          // 10/8
         (a == 100 && b >= 64 && b < 128) ||  // 100.64/10
         a == 127 ||                          // 127/8
         (a == 169 && b == 254) ||            // 169.254/16
         (a == 172 && b >= 16 && b < 32) ||   // 172.16/12
         (a == 192 && b == 168) ||            // 192.168/16
         (a >= 224 && a < 240);               // 224/4
}

bool inNetwork(std::uint32_t address, std::uint32_t network, unsigned length) {
  for (unsigned bit = 0; bit < length; ++bit) {
    const unsigned shift = 31 - bit;
    if (((address >> shift) & 1) != ((network >> shift) & 1)) return false;
  }
  return true;
}

bool referenceAllow(std::span<const std::uint8_t> f, bool allowPrivate, bool hasNetwork,
                    std::uint32_t network, unsigned length) {
  if (f.size() < 14) return false;
  if (f[12] == 0x08 && f[13] == 0x06) return true;
  if (!(f[12] == 0x08 && f[13] == 0x00)) return false;
  if (f.size() < 34) return false;
  const std::uint32_t d = std::uint32_t{f[30]} << 24 | std::uint32_t{f[31]} << 16 |
                          std::uint32_t{f[32]} << 8 | f[33];
  if (d == 0 || d == 0xFFFFFFFF) return true;
  if (allowPrivate) return true;
  if (!referencePrivateOrSpecial(f[30], f[31])) return true;
  return hasNetwork && inNetwork(d, network, length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tamrinet::fuzz::reader in({data, size});
  const std::uint8_t flags = in.byte();
  const std::uint32_t network = in.u32();
  const unsigned length = in.byte() % 33;
  const std::span<const std::uint8_t> frame = in.rest();

  tamrinet::tunnel::packetPolicy policy;
  policy.allowPrivate = (flags & 1) != 0;
  if (flags & 2) policy.guestNetwork = ipv4Prefix(ipv4Address(network), static_cast<int>(length));

  const bool got = policy.allowGuestFrame(frame);
  // The stored prefix has its host bits cleared; containment must not depend on them.
  check(got == referenceAllow(frame, policy.allowPrivate, (flags & 2) != 0, network, length));

  if (frame.size() >= 34) {
    const ipv4Address d(frame[30], frame[31], frame[32], frame[33]);
    check(tamrinet::tunnel::isPrivateOrSpecial(d) == referencePrivateOrSpecial(frame[30], frame[31]));
  }
  return 0;
}
