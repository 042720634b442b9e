#include "usernet/host/diagnostics.hpp"

#include <cstdio>
#include <ctime>

#include "common/calendar_time.hpp"
#include "common/quoted_text.hpp"
#include "common/log.hpp"

namespace tamrinet::usernet::host {
namespace {

bool isBareValue(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!ok) return false;
  }
  return true;
}

void appendValue(std::string& out, std::string_view value) {
  if (isBareValue(value)) {
    out.append(value);
  } else {
    out.append(common::quoteText(value));
  }
}

std::tm localTime(std::chrono::system_clock::time_point when) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  return common::localCalendarTime(seconds);
}

}  // namespace

lineSink standardErrorSink() {
  return [](std::string_view line) { common::writeStandardError(line); };
}

std::string formatDiagnosticLine(std::chrono::system_clock::time_point when,
                                 stack::diagnosticLevel level, std::string_view message) {
  std::tm local = localTime(when);
  char stamp[40];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  std::string time(stamp, n);
  long offset = common::utcOffsetSeconds(std::chrono::system_clock::to_time_t(when));
  if (offset == 0) {
    time.push_back('Z');
  } else {
    char zone[32];
    long a = offset < 0 ? -offset : offset;
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', a / 3600,
                  (a % 3600) / 60);
    time.append(zone);
  }
  std::string line = "time=";
  appendValue(line, time);
  line.append(" level=");
  line.append(level == stack::diagnosticLevel::error ? "error" : "warning");
  line.append(" msg=");
  appendValue(line, message);
  line.push_back('\n');
  return line;
}

std::string formatMartianLine(std::chrono::system_clock::time_point when, int processId,
                              bool loopbackSource, stack::networkHost::sourcePosition where) {
  std::tm local = localTime(when);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch())
                    .count() % 1000000;
  char head[64];
  std::snprintf(head, sizeof head, "W%02d%02d %02d:%02d:%02d.%06lld %7d ", local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<long long>(micros), processId);
  std::string line = head;
  line.append(where.file);
  line.push_back(':');
  line.append(std::to_string(where.line));
  line.append("] ");
  line.append("Martian packet dropped with loopback ");
  line.append(loopbackSource ? "source" : "destination");
  line.append(
      " address. If your traffic is unexpectedly dropped, you may want to allow martian "
      "packets.\n");
  return line;
}

}  // namespace tamrinet::usernet::host
