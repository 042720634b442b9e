#include "common/duration_text.hpp"

#include <cstdint>
#include <cstdio>

namespace tamrinet::common {
namespace {

using std::uint64_t;

constexpr uint64_t signBit = uint64_t{1} << 63;  // the magnitude of the most negative duration

// Writes the digits of v / 10^precision's remainder as a fraction (".25"), trailing zeros and the
// point left out when the fraction is zero; returns v / 10^precision.
uint64_t prependFraction(std::string& out, uint64_t v, int precision) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < precision; ++i) {
    char digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) digits.insert(digits.begin(), digit);
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}

void prependInteger(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

struct unitEntry {
  std::string_view name;
  uint64_t nanoseconds;
};

constexpr unitEntry units[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1'000},  // U+03BC Greek small letter mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Leading [0-9]*; nullopt when the value passes 2^63.
std::optional<uint64_t> leadingInteger(std::string_view& s) {
  uint64_t x = 0;
  std::size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (x > signBit / 10) return std::nullopt;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > signBit) return std::nullopt;
  }
  s.remove_prefix(i);
  return x;
}

// Leading [0-9]* of a fraction; digits beyond what fits are read but add no precision.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (overflow) continue;
    if (x > (signBit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > signBit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  std::int64_t count = d.count();
  bool negative = count < 0;
  // Two's complement negation in unsigned arithmetic also covers the most negative value.
  uint64_t u = static_cast<uint64_t>(count);
  if (negative) u = ~u + 1;

  std::string out;
  if (u < 1'000'000'000) {
    int precision = 0;
    if (u == 0) return "0s";
    if (u < 1'000) {
      out = "ns";
    } else if (u < 1'000'000) {
      precision = 3;
      out = "\xC2\xB5s";
    } else {
      precision = 6;
      out = "ms";
    }
    u = prependFraction(out, u, precision);
    prependInteger(out, u);
  } else {
    out = "s";
    u = prependFraction(out, u, 9);
    prependInteger(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      prependInteger(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        prependInteger(out, u);
      }
    }
  }
  if (negative) out.insert(0, "-");
  return out;
}

std::optional<std::chrono::nanoseconds> parseDuration(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return std::nullopt;
    std::size_t before = s.size();
    auto whole = leadingInteger(s);
    if (!whole) return std::nullopt;
    uint64_t v = *whole;
    bool digitsBefore = s.size() != before;

    uint64_t fraction = 0;
    double scale = 1;
    bool digitsAfter = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t atFraction = s.size();
      leadingFraction(s, fraction, scale);
      digitsAfter = s.size() != atFraction;
    }
    if (!digitsBefore && !digitsAfter) return std::nullopt;

    std::size_t unitLength = 0;
    while (unitLength < s.size() && s[unitLength] != '.' && !isDigit(s[unitLength])) ++unitLength;
    if (unitLength == 0) return std::nullopt;
    std::string_view unitName = s.substr(0, unitLength);
    s.remove_prefix(unitLength);
    uint64_t unit = 0;
    for (const auto& entry : units) {
      if (entry.name == unitName) unit = entry.nanoseconds;
    }
    if (unit == 0) return std::nullopt;

    if (v > signBit / unit) return std::nullopt;
    v *= unit;
    if (fraction > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(fraction) *
                                 (static_cast<double>(unit) / scale));
      if (v > signBit) return std::nullopt;
    }
    total += v;
    if (total > signBit) return std::nullopt;
  }
  if (negative) return std::chrono::nanoseconds(static_cast<std::int64_t>(~total + 1));
  if (total > signBit - 1) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

std::string formatRfc3339Nano(std::chrono::sys_time<std::chrono::nanoseconds> when) {
  using namespace std::chrono;
  auto day = floor<days>(when);
  year_month_day date{day};
  auto sinceMidnight = when - day;
  auto secondsOfDay = duration_cast<seconds>(sinceMidnight);
  auto fraction = (sinceMidnight - secondsOfDay).count();  // 0 .. 999999999
  hh_mm_ss<seconds> clock{secondsOfDay};

  char text[64];
  int n = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02ld",
                        static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                        static_cast<unsigned>(date.day()), static_cast<long>(clock.hours().count()),
                        static_cast<long>(clock.minutes().count()),
                        static_cast<long>(clock.seconds().count()));
  std::string out(text, static_cast<std::size_t>(n));
  if (fraction != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, ".%09lld", static_cast<long long>(fraction));
    std::string_view f(digits);
    while (f.back() == '0') f.remove_suffix(1);
    out.append(f);
  }
  out.push_back('Z');
  return out;
}

}  // namespace tamrinet::common
