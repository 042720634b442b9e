// The operating system's text for an error code in its own numbering, as Asio's
// system_category carries it: errno values on POSIX (errnoText), GetLastError / WSAGetLastError
// codes on Windows (windowsErrorText). One file per platform: system_error_text_posix.cpp,
// system_error_text_windows.cpp.
#pragma once

#include <string>

namespace tamrinet::common {

std::string systemErrorText(int code);

}  // namespace tamrinet::common
