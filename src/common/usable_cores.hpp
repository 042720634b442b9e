// How many processor cores this process may run on: the cores of its affinity mask (taskset, a
// cpuset, a job object), not every core the machine has. One file per platform implements it
// (usable_cores_posix.cpp).
#pragma once

namespace tamrinet::common {

// At least 1.
unsigned usableCores();

}  // namespace tamrinet::common
