#include <windows.h>

#include "common/process_id.hpp"

namespace tamrinet::common {

long currentProcessId() { return static_cast<long>(::GetCurrentProcessId()); }

}  // namespace tamrinet::common
