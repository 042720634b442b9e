// The system's reason for an errno value as the system prints it inside messages: lower case,
// no period ("no such file or directory", "permission denied").
#pragma once

#include <string>

namespace tamrinet::common {

std::string errnoText(int errnum);

}  // namespace tamrinet::common
