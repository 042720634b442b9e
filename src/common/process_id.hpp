// The operating system's id of this process, as printed in diagnostic lines. One file per
// platform: process_id_posix.cpp, process_id_windows.cpp.
#pragma once

namespace tamrinet::common {

long currentProcessId();

}  // namespace tamrinet::common
