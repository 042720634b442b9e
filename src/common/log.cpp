#include "common/log.hpp"

#include <ctime>

#include "common/calendar_time.hpp"
#include "common/quoted_text.hpp"

namespace tamrinet::common {

std::string formatLogLine(std::chrono::system_clock::time_point when, std::string_view message) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local = localCalendarTime(seconds);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  // A final line break is the line's own end; any other control character comes from text a
  // peer may have chosen (close reasons, header values, error texts quoting them).
  if (message.ends_with('\n')) message.remove_suffix(1);
  line.append(escapeControls(message));
  line.push_back('\n');
  return line;
}

void logLine(std::string_view message) {
  writeStandardError(formatLogLine(std::chrono::system_clock::now(), message));
}

}  // namespace tamrinet::common
