// Limits the operating system puts on this process. One file per platform implements them
// (resource_limits_posix.cpp).
#pragma once

#include "common/result.hpp"

namespace tamrinet::common {

// Raises the soft limit on open files to the hard limit: every TCP connection of a userspace
// network holds a host socket, and the usual soft limit (1024) would cap them long before the
// hard limit does. Fails when the limit could not be read or set.
result<void> raiseOpenFileLimit();

}  // namespace tamrinet::common
