#include "common/program_version.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace tamrinet::common {
namespace {

// What packages, the Windows resource and the status route are built from: a release version,
// and between releases build metadata of commits, hash and dirt only.
TEST(programVersionTest, IsTheProjectVersionWithBuildMetadata) {
  const std::string version(programVersion());
  EXPECT_TRUE(std::regex_match(version, std::regex(R"(\d+\.\d+\.\d+(\+(\d+\.)?(g[0-9a-f]{4,}\.?)?(dirty)?)?)")))
      << version;
  EXPECT_NE(version.back(), '.') << version;
  EXPECT_NE(version.back(), '+') << version;
}

}  // namespace
}  // namespace tamrinet::common
