// Option values as text: the boolean and unsigned integer forms the command line accepts.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/result.hpp"

namespace tamrinet::cli {

// "1", "t", "T", "TRUE", "true", "True" and their false counterparts; nothing else.
std::optional<bool> parseBoolean(std::string_view text);

enum class numberError { syntax, range };

// Base from the prefix: "0x"/"0X" hexadecimal, "0o"/"0O" or a bare leading "0" octal,
// "0b"/"0B" binary, otherwise decimal. Underscores may separate digits (and follow a base
// prefix) but may not lead, trail or double. Syntax errors are found left to right; a value that
// overflows before a bad character is a range error.
common::expected<std::uint64_t, numberError> parseUnsigned(std::string_view text);

}  // namespace tamrinet::cli
