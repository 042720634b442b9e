// Only names the host answers without asking a DNS server: the hosts file and numeric
// addresses. The res_nquery types need a DNS server and are covered end to end in a network
// namespace of their own.
#include "usernet/host/system_resolver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <variant>

namespace tamrinet::usernet::host {
namespace {

using common::ipv4Address;

std::vector<ipv4Address> addressesOf(const stack::dnsLookupResult& result) {
  std::vector<ipv4Address> out;
  for (const auto& r : result.records) {
    EXPECT_EQ(r.type, stack::dnsType::A);
    out.push_back(std::get<ipv4Address>(r.data));
  }
  return out;
}

TEST(SystemResolver, LocalhostFromTheHostsFileOnceEach) {
  const auto result = resolveWithSystem({"localhost", stack::dnsType::A});
  ASSERT_FALSE(result.failed);
  auto found = addressesOf(result);
  EXPECT_NE(std::find(found.begin(), found.end(), ipv4Address(127, 0, 0, 1)), found.end());
  std::sort(found.begin(), found.end());
  EXPECT_EQ(std::adjacent_find(found.begin(), found.end()), found.end()) << "duplicates";
}

TEST(SystemResolver, NumericNamesNeedNoServer) {
  const auto v4 = resolveWithSystem({"192.0.2.7", stack::dnsType::A});
  ASSERT_FALSE(v4.failed);
  EXPECT_EQ(addressesOf(v4), std::vector<ipv4Address>{ipv4Address(192, 0, 2, 7)});

  // An IPv6-only name exists but has no A records.
  const auto v6 = resolveWithSystem({"::1", stack::dnsType::A});
  EXPECT_FALSE(v6.failed);
  EXPECT_TRUE(v6.records.empty());
}

TEST(SystemResolver, QuestionsThatAskNothingFail) {
  EXPECT_TRUE(resolveWithSystem({"", stack::dnsType::A}).failed);
  EXPECT_TRUE(resolveWithSystem({"", stack::dnsType::MX}).failed);
  EXPECT_TRUE(resolveWithSystem({"localhost", stack::dnsType::AAAA}).failed);
}

}  // namespace
}  // namespace tamrinet::usernet::host
