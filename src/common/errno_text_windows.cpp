#include <cstring>

#include "common/c_library_error.hpp"

namespace tamrinet::common {

std::string cLibraryErrorText(int errnum) {
  char buffer[256];
  return ::strerror_s(buffer, sizeof buffer, errnum) == 0 ? buffer : "unknown error";
}

}  // namespace tamrinet::common
