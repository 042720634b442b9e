// Reading a whole file given by a command-line path (token files, TLS certificate and key). One
// file per platform: file_content_posix.cpp, file_content_windows.cpp (paths in UTF-8 there too).
#pragma once

#include <string>

#include "common/result.hpp"

namespace tamrinet::common {

// The file's bytes. Fails with "open <path>: <reason>" or "read <path>: <reason>".
result<std::string> readFileContent(const std::string& path);

}  // namespace tamrinet::common
