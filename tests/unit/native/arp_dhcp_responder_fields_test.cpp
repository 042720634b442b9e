// The responder answers on the fields its layouts name and on nothing else: whatever the other
// fields of the guest's frame say, the answer is byte for byte the one to the usual frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "native/arp_dhcp_responder.hpp"

namespace tamrinet::native {
namespace {

using bytes = std::vector<std::uint8_t>;
using changes = std::vector<std::pair<std::size_t, std::uint8_t>>;  // offset in the frame, value

const macAddress guest{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

bytes arpRequestForGateway() {
  return {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06,
          0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01,
          10,   77,   0,    15,   0,    0,    0,    0,    0,    0,    10,   77,   0,    1};
}

// A DISCOVER as a client sends it before it has an address; the message starts at byte 42.
bytes discover() {
  bytes bootp(240, 0);
  bootp[0] = 1;  // BOOTREQUEST
  bootp[1] = 1;
  bootp[2] = 6;
  bootp[4] = 0xDE, bootp[5] = 0xAD, bootp[6] = 0xBE, bootp[7] = 0xEF;
  std::copy(guest.begin(), guest.end(), bootp.begin() + 28);
  bootp[236] = 0x63, bootp[237] = 0x82, bootp[238] = 0x53, bootp[239] = 0x63;
  bootp.insert(bootp.end(), {53, 1, 1, 255});
  return buildIPv4UDPFrame(68, 67, bootp, macAddress{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, guest,
                           ipv4Address{0, 0, 0, 0}, ipv4Address{255, 255, 255, 255});
}

bytes changed(bytes frame, const changes& edits) {
  for (const auto& [at, value] : edits) frame[at] = value;
  return frame;
}

TEST(ArpResponseFields, OnlyTheOperationAndTargetAddressCount) {
  const auto usual = arpResponse(arpRequestForGateway());
  ASSERT_TRUE(usual);
  const struct {
    const char* name;
    changes edits;
  } cases[] = {
      {"unicast Ethernet destination", {{0, 0x52}, {5, 0x56}}},
      {"hardware type 6", {{15, 6}}},
      {"protocol type 0x86DD", {{16, 0x86}, {17, 0xDD}}},
      {"address lengths 8 and 16", {{18, 8}, {19, 16}}},
      {"a target hardware address", {{32, 0x02}, {37, 0x09}}},
  };
  for (const auto& c : cases) {
    auto reply = arpResponse(changed(arpRequestForGateway(), c.edits));
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(*reply, *usual) << c.name;
  }
}

TEST(DhcpResponseFields, NothingButProtocolHeaderLengthPortsCookieAndTypeCount) {
  const auto usual = dhcpResponse(discover(), guest);
  ASSERT_TRUE(usual);
  const struct {
    const char* name;
    changes edits;
  } cases[] = {
      {"IP version 6", {{14, 0x65}}},
      {"IP version 0", {{14, 0x05}}},
      {"IP total length 0", {{16, 0}, {17, 0}}},
      {"IP total length past the frame", {{16, 0xFF}, {17, 0xFF}}},
      {"a fragment with a wrong checksum", {{20, 0x3F}, {21, 0xFF}, {24, 0x12}, {25, 0x34}}},
      {"unicast addresses", {{26, 10}, {29, 15}, {30, 10}, {31, 77}, {32, 0}, {33, 1}}},
      {"UDP length 0", {{38, 0}, {39, 0}}},
      {"UDP length past the frame", {{38, 0xFF}, {39, 0xFF}}},
      {"a UDP checksum", {{40, 0xAB}, {41, 0xCD}}},
      {"BOOTREPLY", {{42, 2}}},
      {"htype 6 and hlen 17", {{43, 6}, {44, 17}}},
      {"hops, secs, ciaddr and giaddr", {{45, 3}, {50, 9}, {54, 10}, {66, 10}}},
      {"names in sname and file", {{86, 'h'}, {150, 'f'}}},
  };
  for (const auto& c : cases) {
    auto reply = dhcpResponse(changed(discover(), c.edits), guest);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(*reply, *usual) << c.name;
  }
}

}  // namespace
}  // namespace tamrinet::native
