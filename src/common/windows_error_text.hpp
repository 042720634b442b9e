// The operating system's own text for a Windows error code (GetLastError), as it appears inside
// the system's messages: FormatMessage's sentence in UTF-8, unchanged except that the trailing
// line break (and a blank before it) goes ("The system cannot find the file specified.").
#pragma once

#ifdef _WIN32

#include <string>

namespace tamrinet::common {

// A code the system has no text for reads "winapi error #<code>".
std::string windowsErrorText(unsigned long code);

}  // namespace tamrinet::common

#endif
