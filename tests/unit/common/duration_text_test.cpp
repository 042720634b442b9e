#include "common/duration_text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

namespace tamrinet::common {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr nanoseconds maxDuration{std::numeric_limits<std::int64_t>::max()};
constexpr nanoseconds minDuration{std::numeric_limits<std::int64_t>::min()};

TEST(DurationText, Format) {
  struct testCase {
    nanoseconds in;
    std::string want;
  };
  const testCase cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1100ns, "1.1\u00b5s"},
      {2200us, "2.2ms"},
      {500ms, "500ms"},
      {999'999'999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {15min, "15m0s"},
      {1h, "1h0m0s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {-5min, "-5m0s"},
      {-1ns, "-1ns"},
      {maxDuration, "2562047h47m16.854775807s"},
      {minDuration, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.in), c.want) << c.in.count();
}

TEST(DurationText, ParseAccepted) {
  struct testCase {
    std::string in;
    nanoseconds want;
  };
  const testCase cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"90s", 90s},
      {"15m", 15min},
      {"1h30m", 90min},
      {"-5m", -5min},
      {"+5s", 5s},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"100.00100s", 100001ms},
      {"10.5s4m", 4min + 10500ms},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"12\u00b5s", 12us},  // micro sign
      {"12\u03bcs", 12us},  // Greek mu
      {"0.3333333333333333333h", 20min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
      {"9007199254740993ns", nanoseconds((std::int64_t{1} << 53) + 1)},
      {"9223372036854775807ns", maxDuration},
      {"9223372036854775.807us", maxDuration},
      {"9223372036854ms775us807ns", maxDuration},
      {"9223372036s854ms775us807ns", maxDuration},
      {"-9223372036854775808ns", minDuration},
      {"-2562047h47m16.854775808s", minDuration},
  };
  for (const auto& c : cases) {
    auto got = parseDuration(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

TEST(DurationText, ParseRejected) {
  const std::string cases[] = {
      "",      "3",        "-",     "+",    "s",    ".",   "-.",       ".s",  "+.s",
      "1d",    "5 s",      " 5s",   "5s ",  "1.2.3s", "1e3s", "\x85\x85", "1\xffs",
      "5S",    "--5s",     "1h-30m",
      // Beyond a signed 64-bit count of nanoseconds.
      "9223372036854775808ns", "9223372036854775.808us", "9223372036854ms775us808ns",
      "-9223372036854775809ns", "2562048h", "99999999999999999999h",
  };
  for (const auto& in : cases) EXPECT_FALSE(parseDuration(in).has_value()) << in;
}

TEST(DurationText, FormatThenParseKeepsTheValue) {
  const nanoseconds values[] = {1ns, 1500ms, 15min, 1h, 5h + 6min + 7001ms, -3us, maxDuration,
                                minDuration};
  for (auto d : values) {
    auto back = parseDuration(formatDuration(d));
    ASSERT_TRUE(back.has_value()) << d.count();
    EXPECT_EQ(back->count(), d.count());
  }
}

TEST(DurationText, Rfc3339Nano) {
  using std::chrono::sys_days;
  using std::chrono::sys_time;
  using namespace std::chrono;
  struct testCase {
    sys_time<nanoseconds> in;
    std::string want;
  };
  const sys_days day = 2024y / May / 1;
  const testCase cases[] = {
      {sys_time<nanoseconds>{}, "1970-01-01T00:00:00Z"},
      {day + 12h, "2024-05-01T12:00:00Z"},
      {day + 12h + 500ms, "2024-05-01T12:00:00.5Z"},
      {day + 23h + 59min + 59s + 123456789ns, "2024-05-01T23:59:59.123456789Z"},
      {day + 100ns, "2024-05-01T00:00:00.0000001Z"},
      {sys_days{2024y / February / 29} + 1s, "2024-02-29T00:00:01Z"},
      {sys_time<nanoseconds>{} - 1ns, "1969-12-31T23:59:59.999999999Z"},
      {sys_time<nanoseconds>::max(), "2262-04-11T23:47:16.854775807Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatRfc3339Nano(c.in), c.want);
}

}  // namespace
}  // namespace tamrinet::common
