// The system's own log: one line per event on standard error, opened by the local date and time
// as year/month/day hour:minute:second ("2024/05/01 12:00:00 ") and written with a single write so concurrent lines never mix.
// Control characters in a message are escaped (escapeControls), so that no text from outside can
// forge a line or reach the terminal as an escape sequence; messages without them are written
// unchanged. Tokens and other secrets never go through here.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/standard_error.hpp"

namespace tamrinet::common {

std::string formatLogLine(std::chrono::system_clock::time_point when, std::string_view message);

void logLine(std::string_view message);

}  // namespace tamrinet::common
