// A socket as the operating system's own interface names it, for the per-platform files.
#pragma once

#include <cstdint>

namespace tamrinet::common {

#ifdef _WIN32
using nativeSocket = std::uintptr_t;
#else
using nativeSocket = int;
#endif

}  // namespace tamrinet::common
