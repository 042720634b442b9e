// Writing to the process's standard error. One file per platform: standard_error_posix.cpp,
// standard_error_windows.cpp.
#pragma once

#include <string_view>

namespace tamrinet::common {

// Writes the bytes to standard error with as few writes as it takes, retrying interruptions.
// The bytes go out unchanged (no newline translation).
void writeStandardError(std::string_view bytes);

}  // namespace tamrinet::common
