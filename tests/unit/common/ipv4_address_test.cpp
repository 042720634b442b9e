#include "common/ipv4_address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tamrinet::common {
namespace {

std::string prefixText(const ipv4Prefix& p) {
  return p.address().toString() + "/" + std::to_string(p.length());
}

TEST(Ipv4Prefix, ParsesAndMasksCidrText) {
  struct testCase {
    std::string in;
    std::string want;
  };
  const testCase cases[] = {
      {"10.77.0.0/24", "10.77.0.0/24"},
      {"10.77.0.200/24", "10.77.0.0/24"},
      {"10.77.0.9/32", "10.77.0.9/32"},
      {"192.168.255.255/16", "192.168.0.0/16"},
      {"255.255.255.255/0", "0.0.0.0/0"},
  };
  for (const auto& c : cases) {
    auto prefix = ipv4Prefix::parse(c.in);
    ASSERT_TRUE(prefix.has_value()) << c.in;
    EXPECT_EQ(prefixText(*prefix), c.want);
  }
}

TEST(Ipv4Prefix, RejectsWhatIsNotAnIpv4Prefix) {
  const std::string cases[] = {
      "10.77.0.0",           "::/0",          "::ffff:10.77.0.0/120", "10.77.0.0/33",
      "10.77.0.0/024",       "10.77.0.0/+8",  "10.77.0.0/-1",         "10.77.0.0/",
      "010.77.0.0/24",       "256.0.0.0/8",   "10.77.0/24",           "10.77.0.0.0/24",
      " 10.77.0.0/24",       "10.77.0.0/24 ", "10.77.0.0/ 24",        "",
      "/24",                 "10.77.0.0//24",
  };
  for (const auto& text : cases) EXPECT_FALSE(ipv4Prefix::parse(text).has_value()) << text;
}

TEST(Ipv4Prefix, Contains) {
  auto guest = ipv4Prefix::parse("10.77.0.0/24");
  ASSERT_TRUE(guest.has_value());
  EXPECT_TRUE(guest->contains(ipv4Address(10, 77, 0, 0)));
  EXPECT_TRUE(guest->contains(ipv4Address(10, 77, 0, 255)));
  EXPECT_FALSE(guest->contains(ipv4Address(10, 77, 1, 0)));
  EXPECT_FALSE(guest->contains(ipv4Address(10, 76, 255, 255)));
  auto everything = ipv4Prefix::parse("0.0.0.0/0");
  ASSERT_TRUE(everything.has_value());
  EXPECT_TRUE(everything->contains(ipv4Address(203, 0, 113, 7)));
}

TEST(Ipv4Address, ParseAndPrint) {
  auto a = ipv4Address::parse("10.77.0.15");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, ipv4Address(10, 77, 0, 15));
  EXPECT_EQ(a->toString(), "10.77.0.15");
  for (std::string bad : {"10.77.0.015", "10.77.0", "1.2.3.4.", "1..2.3", "a.b.c.d", "1.2.3.-4"}) {
    EXPECT_FALSE(ipv4Address::parse(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tamrinet::common
