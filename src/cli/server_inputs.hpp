// Server-mode inputs that come from outside the command line proper: token files and the
// allow-origin list.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tamrinet::cli {

// The whole file with Unicode white space trimmed from both ends. Fails with
// "open <path>: <reason>" or "read <path>: <reason>" ("open /x: no such file or directory").
common::result<std::string> readTokenFile(const std::string& path);

// Splits at every comma, trims each piece, keeps the non-empty ones.
std::set<std::string> splitOrigins(std::string_view list);

}  // namespace tamrinet::cli
