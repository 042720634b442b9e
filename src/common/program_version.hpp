// The program's version: the project's VERSION, and between releases how far past the last
// release tag and at which commit the build's checkout stood ("1.0.0+12.g3f2a1bc"). Its
// definition is written at build time (cmake/program_version.cmake).
#pragma once

#include <string_view>

namespace tamrinet::common {

std::string_view programVersion();

}  // namespace tamrinet::common
