// The resolver's retry timing with several addresses waiting at once: each keeps its own
// schedule however the others are answered or asked again.
#include "usernet/stack/arp_resolver.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tamrinet::usernet::stack {
namespace {

using namespace std::chrono_literals;
using common::ipv4Address;

constexpr ipv4Address first{10, 77, 0, 20};
constexpr ipv4Address second{10, 77, 0, 30};
constexpr wire::macAddress guestHardware({0x02, 0x00, 0x00, 0xAA, 0xBB, 0x01});

outboundPacket packetTo(ipv4Address destination) {
  return outboundPacket{ipv4Address(10, 77, 0, 1), destination, 17, std::vector<std::uint8_t>(8)};
}

TEST(arpResolver, eachAddressIsAskedAgainOnItsOwnScheduleUntilItGivesUp) {
  arpResolver arp;
  EXPECT_EQ(arp.nextDeadline(), std::nullopt);
  ASSERT_EQ(arp.enqueue(packetTo(first), 0ms), arpResolver::queued::askNow);
  ASSERT_EQ(arp.enqueue(packetTo(second), 500ms), arpResolver::queued::askNow);
  ASSERT_EQ(arp.enqueue(packetTo(second), 600ms), arpResolver::queued::waiting);

  // Asking the first again puts it behind the second.
  struct step {
    instant at;
    std::vector<ipv4Address> askAgain;
    std::size_t dropped;
    std::optional<instant> next;
  };
  const step steps[] = {
      {1000ms, {first}, 0, 1500ms},  {1500ms, {second}, 0, 2000ms},
      {2000ms, {first}, 0, 2500ms},  {2500ms, {second}, 0, 3000ms},
      {3000ms, {}, 1, 3500ms},       {3500ms, {}, 2, std::nullopt},
  };
  EXPECT_EQ(arp.nextDeadline(), instant(1000ms));
  for (const auto& s : steps) {
    auto result = arp.onTimer(s.at);
    EXPECT_EQ(result.askAgain, s.askAgain) << s.at.count();
    EXPECT_EQ(result.dropped, s.dropped) << s.at.count();
    EXPECT_EQ(arp.nextDeadline(), s.next) << s.at.count();
  }
}

TEST(arpResolver, anAnsweredAddressLeavesTheScheduleOfTheOthers) {
  arpResolver arp;
  arp.enqueue(packetTo(first), 0ms);
  arp.enqueue(packetTo(second), 500ms);
  EXPECT_EQ(arp.learn(first, guestHardware).size(), 1u);
  EXPECT_EQ(arp.nextDeadline(), instant(1500ms));
  EXPECT_TRUE(arp.onTimer(1000ms).askAgain.empty());
  EXPECT_EQ(arp.onTimer(1500ms).askAgain, std::vector<ipv4Address>{second});

  // Cleared, nothing is left to time; an address queued afterwards starts a schedule of its own.
  EXPECT_EQ(arp.clearWaiting(), 1u);
  EXPECT_EQ(arp.nextDeadline(), std::nullopt);
  EXPECT_EQ(arp.enqueue(packetTo(second), 4000ms), arpResolver::queued::askNow);
  EXPECT_EQ(arp.nextDeadline(), instant(5000ms));
}

}  // namespace
}  // namespace tamrinet::usernet::stack
