#include "tunnel/packet_policy.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tamrinet::tunnel {
namespace {

using common::ipv4Address;
using common::ipv4Prefix;

constexpr std::uint16_t ipv4 = 0x0800;
constexpr std::uint16_t arp = 0x0806;

ipv4Address address(const char* text) { return ipv4Address::parse(text).value(); }

// `length` bytes with the EtherType at 12-13 and, when it fits, the destination at 30-33. The
// rest is filler that no rule may read: the version/IHL byte is not a valid IPv4 one.
std::vector<std::uint8_t> frame(std::uint16_t etherType, const char* destination,
                                std::size_t length = 34) {
  std::vector<std::uint8_t> f(length, 0xEE);
  if (length >= 14) {
    f[12] = static_cast<std::uint8_t>(etherType >> 8);
    f[13] = static_cast<std::uint8_t>(etherType);
  }
  if (length >= 34) {
    auto d = address(destination).bytes();
    std::copy(d.begin(), d.end(), f.begin() + 30);
  }
  return f;
}

packetPolicy defaults() { return packetPolicy{false, ipv4Prefix(address("10.77.0.0"), 24)}; }

const char* const allowedByDefault[] = {
    "8.8.8.8",   "1.1.1.1", "172.32.0.1", "100.128.0.1",     "240.0.0.1",
    "0.1.2.3",   "0.0.0.0", "255.255.255.255", "10.77.0.1", "10.77.0.255",
    "100.63.255.255", "172.15.255.255", "192.167.255.255", "223.255.255.255", "126.255.255.255",
};
const char* const refusedByDefault[] = {
    "10.77.1.1",     "10.0.0.1",      "192.168.1.1",     "172.16.0.1",  "172.31.255.255",
    "100.64.0.1",    "127.0.0.1",     "169.254.169.254", "224.0.0.251", "239.255.255.250",
    "10.255.255.255", "100.127.255.255", "10.76.255.255",
};

TEST(PacketPolicy, DestinationsWithTheDefaults) {
  const packetPolicy policy = defaults();
  for (const char* d : allowedByDefault) {
    EXPECT_TRUE(policy.allowGuestFrame(frame(ipv4, d))) << d;
  }
  for (const char* d : refusedByDefault) {
    EXPECT_FALSE(policy.allowGuestFrame(frame(ipv4, d))) << d;
  }
}

TEST(PacketPolicy, FramesRefusedBeforeTheDestinationIsRead) {
  struct testCase {
    const char* name;
    std::vector<std::uint8_t> frame;
    bool want;
  };
  const testCase cases[] = {
      {"13 bytes reading ARP", [] { auto f = frame(arp, "", 14); f.pop_back(); return f; }(),
       false},
      {"ARP of exactly 14 bytes", frame(arp, "", 14), true},
      {"ARP of 60 bytes, destination bytes private", frame(arp, "10.0.0.1", 60), true},
      {"IPv6", frame(0x86DD, "8.8.8.8", 60), false},
      {"802.1Q tag", frame(0x8100, "8.8.8.8", 60), false},
      {"IPv4 of 33 bytes", frame(ipv4, "", 33), false},
      {"IPv4 of 14 bytes", frame(ipv4, "", 14), false},
      {"IPv4 of 34 bytes to 8.8.8.8", frame(ipv4, "8.8.8.8", 34), true},
      {"empty", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(defaults().allowGuestFrame(c.frame), c.want) << c.name;
  }
}

TEST(PacketPolicy, AllowPrivateLiftsOnlyTheDestinationRule) {
  const packetPolicy policy{true, ipv4Prefix(address("10.77.0.0"), 24)};
  for (const char* d : refusedByDefault) {
    EXPECT_TRUE(policy.allowGuestFrame(frame(ipv4, d))) << d;
  }
  for (const char* d : allowedByDefault) {
    EXPECT_TRUE(policy.allowGuestFrame(frame(ipv4, d))) << d;
  }
  EXPECT_FALSE(policy.allowGuestFrame(frame(ipv4, "", 33)));
  EXPECT_FALSE(policy.allowGuestFrame(frame(0x86DD, "8.8.8.8", 60)));
  EXPECT_FALSE(policy.allowGuestFrame(frame(0x8100, "8.8.8.8", 60)));
}

TEST(PacketPolicy, GuestNetworkDecidesPrivateDestinations) {
  const packetPolicy unset{false, std::nullopt};
  EXPECT_FALSE(unset.allowGuestFrame(frame(ipv4, "10.77.0.1")));
  EXPECT_FALSE(unset.allowGuestFrame(frame(ipv4, "10.77.0.255")));
  EXPECT_TRUE(unset.allowGuestFrame(frame(ipv4, "8.8.8.8")));
  EXPECT_TRUE(unset.allowGuestFrame(frame(ipv4, "255.255.255.255")));

  const packetPolicy everything{false, ipv4Prefix(address("0.0.0.0"), 0)};
  for (const char* d : refusedByDefault) {
    EXPECT_TRUE(everything.allowGuestFrame(frame(ipv4, d))) << d;
  }

  const packetPolicy other{false, ipv4Prefix(address("192.168.7.0"), 24)};
  EXPECT_TRUE(other.allowGuestFrame(frame(ipv4, "192.168.7.200")));
  EXPECT_FALSE(other.allowGuestFrame(frame(ipv4, "192.168.8.1")));
  EXPECT_FALSE(other.allowGuestFrame(frame(ipv4, "10.77.0.1")));
}

TEST(IsPrivateOrSpecial, EdgesOfEveryRange) {
  struct testCase {
    const char* address;
    bool want;
  };
  const testCase cases[] = {
      {"9.255.255.255", false},  {"10.0.0.0", true},         {"10.255.255.255", true},
      {"11.0.0.0", false},       {"100.63.255.255", false},  {"100.64.0.0", true},
      {"100.127.255.255", true}, {"100.128.0.0", false},     {"126.255.255.255", false},
      {"127.0.0.0", true},       {"127.255.255.255", true},  {"128.0.0.0", false},
      {"169.253.255.255", false}, {"169.254.0.0", true},     {"169.254.255.255", true},
      {"169.255.0.0", false},    {"172.15.255.255", false},  {"172.16.0.0", true},
      {"172.31.255.255", true},  {"172.32.0.0", false},      {"192.167.255.255", false},
      {"192.168.0.0", true},     {"192.168.255.255", true},  {"192.169.0.0", false},
      {"223.255.255.255", false}, {"224.0.0.0", true},       {"239.255.255.255", true},
      {"240.0.0.0", false},      {"0.0.0.0", false},         {"255.255.255.255", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isPrivateOrSpecial(address(c.address)), c.want) << c.address;
  }
}

}  // namespace
}  // namespace tamrinet::tunnel
