#include "cli/command_line.hpp"

#include "cli/option_table.hpp"

namespace tamrinet::cli {

parseOutcome parseCommandLine(std::span<const std::string_view> arguments,
                              const environmentDefaults& environment) {
  options initial;
  initial.token = environment.token;
  initial.adminToken = environment.adminToken;
  auto parsed = parseOptions(optionTable(), arguments, std::move(initial));
  parseOutcome outcome;
  outcome.values = std::move(parsed.values);
  outcome.message = std::move(parsed.message);
  using status = optionParse<options>::status;
  outcome.what = parsed.what == status::run    ? parseOutcome::status::run
                 : parsed.what == status::help ? parseOutcome::status::help
                                               : parseOutcome::status::error;
  return outcome;
}

std::string usageText(std::string_view programName) {
  return "Usage of " + std::string(programName) + ":\n" + optionUsage(optionTable(), options{});
}

}  // namespace tamrinet::cli
