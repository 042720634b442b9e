// Changing the process environment in tests (the time zone of local-time tests). One file per
// platform: environment_posix.cpp, environment_windows.cpp.
#pragma once

#include <string>

namespace tamrinet::testsupport {

void setEnvironment(const std::string& name, const std::string& value);
void unsetEnvironment(const std::string& name);
// Makes the C library read TZ again.
void reloadTimeZone();

}  // namespace tamrinet::testsupport
