#include "cli/server_inputs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tamrinet::cli {
namespace {

class TokenFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder of this test's own: create_directory fails on a name that exists already.
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    for (unsigned n = 0;; ++n) {
      dir_ = std::filesystem::temp_directory_path() /
             ("token-file-" + std::string(test->name()) + "-" + std::to_string(n));
      if (std::filesystem::create_directory(dir_)) break;
      ASSERT_LT(n, 1000u) << "no free folder name under " << dir_.parent_path();
    }
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& content) {
    auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  std::filesystem::path dir_;
};

TEST_F(TokenFile, ContentIsTrimmed) {
  struct testCase {
    std::string content;
    std::string want;
  };
  const testCase cases[] = {
      {"secret", "secret"},
      {"secret\n", "secret"},
      {"\r\n\t secret token \r\n", "secret token"},
      {"\u00a0\u3000secret\u2029", "secret"},
      {" \n\t\r\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto token = readTokenFile(write("token", c.content));
    ASSERT_TRUE(token.has_value()) << token.error().message();
    EXPECT_EQ(*token, c.want);
  }
}

TEST_F(TokenFile, ReadsLargeFilesWhole) {
  std::string big(20000, 'a');
  big += "z\n";
  auto token = readTokenFile(write("big", big));
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(*token, big.substr(0, big.size() - 1));
}

TEST_F(TokenFile, FailuresNameTheFileAndTheReason) {
  std::string missing = (dir_ / "missing").string();
  auto absent = readTokenFile(missing);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().message(), "open " + missing + ": no such file or directory");

  auto directory = readTokenFile(dir_.string());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().message(), "read " + dir_.string() + ": is a directory");
}

TEST(SplitOrigins, TrimsAndDropsEmptyPieces) {
  using set = std::set<std::string>;
  EXPECT_EQ(splitOrigins(""), set{});
  EXPECT_EQ(splitOrigins(" , ,"), set{});
  EXPECT_EQ(splitOrigins("https://a.example"), set{"https://a.example"});
  EXPECT_EQ(splitOrigins(" https://a.example , ,https://b.example "),
            (set{"https://a.example", "https://b.example"}));
  EXPECT_EQ(splitOrigins("\u3000https://a.example\u00a0,https://a.example"),
            set{"https://a.example"});
  // Inner blanks and letter case are kept: origins are compared byte for byte.
  EXPECT_EQ(splitOrigins("HTTPS://A.example,a b"), (set{"HTTPS://A.example", "a b"}));
}

}  // namespace
}  // namespace tamrinet::cli
