#include <cstring>

#include "common/c_library_error.hpp"

namespace tamrinet::common {

std::string cLibraryErrorText(int errnum) {
  char buffer[256];
  // The GNU strerror_r may return a static string instead of filling the buffer.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  return ::strerror_r(errnum, buffer, sizeof buffer);
#else
  return ::strerror_r(errnum, buffer, sizeof buffer) == 0 ? buffer : "unknown error";
#endif
}

}  // namespace tamrinet::common
