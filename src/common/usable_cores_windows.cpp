#include <windows.h>

#include <bit>
#include <algorithm>
#include <thread>

#include "common/usable_cores.hpp"

namespace tamrinet::common {

unsigned usableCores() {
  DWORD_PTR process = 0, system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) != 0 && process != 0) {
    return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process)));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace tamrinet::common
