// Fuzz target: the native backend's ARP and DHCP answers to arbitrary guest frames. Beyond not
// crashing, every reply must have its fixed size and carry back the request's fields it echoes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "native/arp_dhcp_responder.hpp"

namespace {

using namespace tamrinet::native;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> frame(data, size);
  if (auto arp = arpResponse(frame)) {
    check(arp->size() == 42);
    check(std::equal(frame.begin() + 6, frame.begin() + 12, arp->begin()));
    check(std::equal(frame.begin() + 22, frame.begin() + 32, arp->begin() + 32));
  }
  const macAddress guest{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  if (auto dhcp = dhcpResponse(frame, guest)) {
    check(dhcp->size() == 316);
    check(std::equal(guest.begin(), guest.end(), dhcp->begin()));
    check(ipv4Checksum(std::span<const std::uint8_t>(*dhcp).subspan(14, 20)) == 0);
    const std::size_t message = 14 + static_cast<std::size_t>(frame[14] & 0x0F) * 4 + 8;
    check(std::equal(frame.begin() + message + 4, frame.begin() + message + 8, dhcp->begin() + 46));
    check(std::equal(frame.begin() + message + 28, frame.begin() + message + 44, dhcp->begin() + 70));
    const std::uint8_t type = (*dhcp)[42 + 242];
    check(type == 2 || type == 5);
  }
  return 0;
}
