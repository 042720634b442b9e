#include "common/calendar_time.hpp"

#include <chrono>

namespace tamrinet::common {

std::tm localCalendarTime(std::time_t seconds) {
  std::tm fields{};
  ::localtime_s(&fields, &seconds);
  return fields;
}

std::tm utcCalendarTime(std::time_t seconds) {
  std::tm fields{};
  ::gmtime_s(&fields, &seconds);
  return fields;
}

namespace {

// Seconds from the epoch to the calendar fields read as UTC. Arithmetic rather than _mkgmtime,
// which fails for moments before 1970.
long long fieldsAsUtcSeconds(const std::tm& fields) {
  using namespace std::chrono;
  const sys_days day = year_month_day(year(fields.tm_year + 1900), month(fields.tm_mon + 1),
                                      std::chrono::day(fields.tm_mday));
  return static_cast<long long>(day.time_since_epoch().count()) * 86400 + fields.tm_hour * 3600 +
         fields.tm_min * 60 + fields.tm_sec;
}

}  // namespace

long utcOffsetSeconds(std::time_t seconds) {
  // The local fields read back as if they were UTC are ahead of the moment by the offset.
  return static_cast<long>(fieldsAsUtcSeconds(localCalendarTime(seconds)) -
                           static_cast<long long>(seconds));
}

}  // namespace tamrinet::common
