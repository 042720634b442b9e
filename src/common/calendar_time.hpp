// Calendar fields of a moment, in the local time zone or in UTC, without the shared static
// buffer of std::localtime / std::gmtime. One file per platform: calendar_time_posix.cpp,
// calendar_time_windows.cpp.
#pragma once

#include <ctime>

namespace tamrinet::common {

std::tm localCalendarTime(std::time_t seconds);
std::tm utcCalendarTime(std::time_t seconds);

// How far the local time zone is ahead of UTC at that moment, in seconds (negative west of
// Greenwich), daylight saving time included.
long utcOffsetSeconds(std::time_t seconds);

}  // namespace tamrinet::common
