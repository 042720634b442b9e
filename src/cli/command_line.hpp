// The command-line parser and the usage text of the program's options (option_table.hpp, read by
// the machinery of option_parser.hpp, which says the syntax). Pure: no process state, no output;
// the entry prints what it returns and picks the exit status. Everything after the options is
// ignored.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "cli/options.hpp"

namespace tamrinet::cli {

// Values read from the environment before parsing: the defaults of token and adminToken.
struct environmentDefaults {
  std::string token;       // TAMRINET_TOKEN
  std::string adminToken;  // TAMRINET_ADMIN_TOKEN
};

struct parseOutcome {
  enum class status { run, help, error };
  status what = status::run;
  options values;       // meaningful for run
  std::string message;  // for error: one line, without its line break
};

// arguments: everything after the program name.
parseOutcome parseCommandLine(std::span<const std::string_view> arguments,
                              const environmentDefaults& environment);

// "Usage of <programName>:" and one entry per option; every line ends with a line break.
// Defaults come from the options' built-in values, never from the environment.
std::string usageText(std::string_view programName);

}  // namespace tamrinet::cli
