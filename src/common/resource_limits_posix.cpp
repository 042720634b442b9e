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

std::optional<std::size_t> openFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace tamrinet::common
