#include "common/calendar_time.hpp"

namespace tamrinet::common {

std::tm localCalendarTime(std::time_t seconds) {
  std::tm fields{};
  ::localtime_r(&seconds, &fields);
  return fields;
}

std::tm utcCalendarTime(std::time_t seconds) {
  std::tm fields{};
  ::gmtime_r(&seconds, &fields);
  return fields;
}

long utcOffsetSeconds(std::time_t seconds) { return localCalendarTime(seconds).tm_gmtoff; }

}  // namespace tamrinet::common
