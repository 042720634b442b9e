#include <unistd.h>

#include "common/process_id.hpp"

namespace tamrinet::common {

long currentProcessId() { return static_cast<long>(::getpid()); }

}  // namespace tamrinet::common
