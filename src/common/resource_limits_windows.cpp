#include "common/resource_limits.hpp"

namespace tamrinet::common {

// Windows puts no per-process limit on sockets that a program could raise: sockets are kernel
// handles, bounded only by memory. Nothing to do.
result<void> raiseOpenFileLimit() { return {}; }

}  // namespace tamrinet::common
