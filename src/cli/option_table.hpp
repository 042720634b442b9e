// The table of the program's options: name, kind (from the field it fills) and help text. The
// parser and the usage text both read it, so they cannot disagree.
#pragma once

#include <span>
#include <string_view>

#include "cli/option_parser.hpp"
#include "cli/options.hpp"

namespace tamrinet::cli {

// The field an option fills; its type is the option's kind (string, boolean, duration, uint).
using optionField = optionFieldOf<options>;
using optionSpec = optionSpecOf<options>;

// In ascending byte order of the name.
std::span<const optionSpec> optionTable();

// Nullptr for a name that is not defined.
const optionSpec* findOption(std::string_view name);

}  // namespace tamrinet::cli
