#include <sys/resource.h>

#include <cerrno>

#include "common/errno_text.hpp"
#include "common/resource_limits.hpp"

namespace tamrinet::common {

result<void> raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return fail("read open file limit: " + errnoText(errno));
  }
  if (limit.rlim_cur == limit.rlim_max) return {};
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return fail("raise open file limit: " + errnoText(errno));
  }
  return {};
}

}  // namespace tamrinet::common
