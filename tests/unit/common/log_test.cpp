// The log's line format: the system's own messages come out unchanged, and whatever a message
// carries from outside stays on its one line.
#include "common/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>

namespace tamrinet::common {
namespace {

constexpr std::size_t stampSize = sizeof "2024/05/01 12:00:00 " - 1;

TEST(LogLine, OneLinePerMessageWithOutsideTextEscaped) {
  struct testCase {
    std::string message;
    std::string want;  // the line after its date and time
  };
  const testCase cases[] = {
      {"tamri network gateway listening on 127.0.0.1:8086 (userspace, no administrator rights required)",
       "tamri network gateway listening on 127.0.0.1:8086 (userspace, no administrator rights required)\n"},
      {R"(invalid -guest-network: "10.77.0.0\t/24")", R"(invalid -guest-network: "10.77.0.0\t/24")" "\n"},
      {"VM disconnected from tamritap0: websocket: close 4000: caf\u00e9",
       "VM disconnected from tamritap0: websocket: close 4000: caf\u00e9\n"},
      {"", "\n"},
      // A final line break is the line's end, not a second line.
      {"adapter tamritap0 is ready\n", "adapter tamritap0 is ready\n"},
      {"a\n\n", "a\\n\n"},
      {"VM disconnected from tamritap0: websocket: close 4000: x\n2026/01/01 00:00:00 FORGED LINE",
       "VM disconnected from tamritap0: websocket: close 4000: x\\n2026/01/01 00:00:00 FORGED LINE\n"},
      {"x\r2026/01/01 00:00:00 FORGED\x1b[2K", "x\\r2026/01/01 00:00:00 FORGED\\x1b[2K\n"},
      {"\u009b2J\u2028", "\\u009b2J\\u2028\n"},
      // The edges of the C1 controls: U+007F and U+009F escaped, U+00A0 (no-break space) not.
      {"\u007f\u009f\u00a0|", "\\x7f\\u009f\u00a0|\n"},
  };
  const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const auto& c : cases) {
    const std::string line = formatLogLine(std::chrono::system_clock::now(), c.message);
    ASSERT_GT(line.size(), stampSize);
    EXPECT_TRUE(std::regex_match(line.substr(0, stampSize), stamp)) << line;
    EXPECT_EQ(line.substr(stampSize), c.want);
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    EXPECT_TRUE(std::none_of(line.begin(), line.end() - 1, [](char b) {
      return static_cast<unsigned char>(b) < 0x20 || b == 0x7F;
    })) << line;
  }
}

}  // namespace
}  // namespace tamrinet::common
