// Durations and instants as text, in the forms the system prints and reads: durations as a
// sequence of numbers each with its unit, largest first ("15m0s", "1h30m", "1.5s", "500ms"),
// instants as RFC 3339 in UTC with up to nine fraction digits ("2024-05-01T12:00:00.5Z").
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tamrinet::common {

// Whole units from hours down to seconds with a decimal fraction ("1h2m3.5s"), leading zero
// units left out; below one second the largest of ms, µs and ns that keeps an integer part
// ("1.5ms"); zero is "0s".
std::string formatDuration(std::chrono::nanoseconds d);

// An optional sign, then one or more numbers with optional fractions, each followed by a unit
// (ns, us, µs, μs, ms, s, m, h); a bare "0" is zero. Fails on anything else and on values beyond
// the range of a signed 64-bit count of nanoseconds.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text);

// RFC 3339 in UTC with the zone letter Z; the fraction has 1 to 9 digits with trailing zeros
// dropped, and is left out when zero.
std::string formatRfc3339Nano(std::chrono::sys_time<std::chrono::nanoseconds> when);

}  // namespace tamrinet::common
