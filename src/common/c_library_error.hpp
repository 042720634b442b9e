// The C library's own sentence for an errno value, as the platform's C library words it
// (capitalised). One file per platform: errno_text_posix.cpp, errno_text_windows.cpp.
#pragma once

#include <string>

namespace tamrinet::common {

std::string cLibraryErrorText(int errnum);

}  // namespace tamrinet::common
