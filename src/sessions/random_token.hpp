// Identifiers and tokens of sessions.
#pragma once

#include <cstddef>
#include <string>

#include "common/result.hpp"

namespace tamrinet::sessions {

// n bytes from the operating system's secure random source as unpadded URL-safe base64.
common::result<std::string> randomToken(std::size_t n);

}  // namespace tamrinet::sessions
