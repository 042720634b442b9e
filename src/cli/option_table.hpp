// The table of the program's options: name, kind (from the field it fills) and help text. The
// parser and the usage text both read it, so they cannot disagree.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "cli/options.hpp"

namespace tamrinet::cli {

// The field an option fills; its type is the option's kind (string, boolean, duration, uint).
using optionField = std::variant<std::string options::*, bool options::*,
                                 std::chrono::nanoseconds options::*, std::uint64_t options::*>;

struct optionSpec {
  std::string_view name;
  optionField field;
  std::string_view help;
};

// In ascending byte order of the name.
std::span<const optionSpec> optionTable();

// Nullptr for a name that is not defined.
const optionSpec* findOption(std::string_view name);

}  // namespace tamrinet::cli
