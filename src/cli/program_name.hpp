// Mode choice by program name: a program file whose name begins with "tamrinet-native-host" in
// any letter case (tamrinet-native-host.exe, Tamrinet-Native-Host-x64.exe) runs as the browser's
// native messaging host without any option.
#pragma once

#include <string_view>

namespace tamrinet::cli {

inline constexpr std::string_view nativeHostName = "tamrinet-native-host";

enum class pathRules {
  posix,    // "/" separates
  windows,  // "\" and "/" separate, and a leading drive name ("C:") is dropped
};

// argv0 is the program name as the process received it. The name after the last separator is
// compared in Unicode lower case (simple case mapping) with a prefix test.
bool isNativeHostProgramName(std::string_view argv0, pathRules rules);

}  // namespace tamrinet::cli
