#include "usernet/host/hosts_file.hpp"

#include <gtest/gtest.h>

namespace tamrinet::usernet::host {
namespace {

using common::ipv4Address;
using addresses = std::vector<ipv4Address>;

TEST(hostsFileTest, namesAndTheirIpv4AddressesAsTheSystemResolverReadsThem) {
  const auto file = hostsFile::parse(
      "127.0.0.1\tlocalhost\n"
      "# 10.0.0.1 commented.test\n"
      "198.18.0.2 echo.test srv.test   # an alias, then a comment\n"
      "198.18.1.1 many.test\n"
      "198.18.1.2 Many.Test\n"
      "198.18.1.1 many.test\n"
      "::1 localhost six.test ip6-localhost\n"
      "not-an-address broken.test\n"
      "198.18.0.300 broken.test\n"
      "lonely.test\n"
      "198.18.0.9 last.test");  // no final line break
  struct {
    const char* name;
    std::optional<addresses> want;
  } cases[] = {
      {"localhost", addresses{ipv4Address(127, 0, 0, 1)}},
      {"echo.test", addresses{ipv4Address(198, 18, 0, 2)}},
      {"SRV.test", addresses{ipv4Address(198, 18, 0, 2)}},
      {"many.test", addresses{ipv4Address(198, 18, 1, 1), ipv4Address(198, 18, 1, 2)}},
      {"six.test", addresses{}},  // IPv6 only: listed, without an IPv4 address
      {"last.test", addresses{ipv4Address(198, 18, 0, 9)}},
      {"commented.test", std::nullopt},
      {"broken.test", std::nullopt},
      {"lonely.test", std::nullopt},
      {"echo", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(file.find(c.name), c.want);
  }
}

}  // namespace
}  // namespace tamrinet::usernet::host
