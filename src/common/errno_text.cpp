#include "common/errno_text.hpp"

#include <cstring>

namespace tamrinet::common {

std::string errnoText(int errnum) {
  char buffer[256];
  // The GNU strerror_r may return a static string instead of filling the buffer.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  std::string text = ::strerror_r(errnum, buffer, sizeof buffer);
#else
  std::string text = ::strerror_r(errnum, buffer, sizeof buffer) == 0 ? buffer : "unknown error";
#endif
  // The C library capitalises its sentences; messages here are lower case.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() == 1 || text[1] < 'A' || text[1] > 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace tamrinet::common
