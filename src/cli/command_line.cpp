#include "cli/command_line.hpp"

#include <type_traits>

#include "cli/option_table.hpp"
#include "cli/value_text.hpp"
#include "common/duration_text.hpp"
#include "common/quoted_text.hpp"

namespace tamrinet::cli {
namespace {

parseOutcome failure(std::string message) {
  parseOutcome outcome;
  outcome.what = parseOutcome::status::error;
  outcome.message = std::move(message);
  return outcome;
}

std::string invalidValue(std::string_view value, std::string_view name, std::string_view why) {
  return "invalid value " + common::quoteText(value) + " for flag -" + std::string(name) + ": " +
         std::string(why);
}

// Sets a non-boolean option; an empty result means success.
std::string setValue(options& values, const optionSpec& entry, std::string_view text) {
  return std::visit(
      [&](auto member) -> std::string {
        using field = std::remove_reference_t<decltype(values.*member)>;
        if constexpr (std::is_same_v<field, std::string>) {
          values.*member = std::string(text);
        } else if constexpr (std::is_same_v<field, std::chrono::nanoseconds>) {
          auto d = common::parseDuration(text);
          if (!d) return invalidValue(text, entry.name, "parse error");
          values.*member = *d;
        } else if constexpr (std::is_same_v<field, std::uint64_t>) {
          auto n = parseUnsigned(text);
          if (!n) {
            const bool range = n.error() == numberError::range;
            return invalidValue(text, entry.name, range ? "value out of range" : "parse error");
          }
          values.*member = *n;
        }
        return {};
      },
      entry.field);
}

// Text of a default in the usage text, or empty when it is its kind's zero value.
std::string defaultText(const options& defaults, const optionSpec& entry) {
  return std::visit(
      [&](auto member) -> std::string {
        const auto& value = defaults.*member;
        using field = std::remove_cvref_t<decltype(value)>;
        if constexpr (std::is_same_v<field, std::string>) {
          return value.empty() ? std::string() : common::quoteText(value);
        } else if constexpr (std::is_same_v<field, bool>) {
          return value ? "true" : "";
        } else if constexpr (std::is_same_v<field, std::chrono::nanoseconds>) {
          return value.count() == 0 ? std::string() : common::formatDuration(value);
        } else {
          return value == 0 ? std::string() : std::to_string(value);
        }
      },
      entry.field);
}

std::string_view kindWord(const optionSpec& entry) {
  switch (entry.field.index()) {
    case 0: return "string";
    case 2: return "duration";
    case 3: return "uint";
    default: return "";  // booleans have none
  }
}

}  // namespace

parseOutcome parseCommandLine(std::span<const std::string_view> arguments,
                              const environmentDefaults& environment) {
  parseOutcome outcome;
  outcome.values.token = environment.token;
  outcome.values.adminToken = environment.adminToken;
  options& values = outcome.values;

  std::size_t next = 0;
  while (next < arguments.size()) {
    std::string_view argument = arguments[next];
    if (argument.size() < 2 || argument[0] != '-') break;
    std::size_t hyphens = 1;
    if (argument[1] == '-') {
      hyphens = 2;
      if (argument.size() == 2) break;  // "--" ends the options and is consumed
    }
    std::string_view name = argument.substr(hyphens);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure("bad flag syntax: " + std::string(argument));
    }
    ++next;

    bool hasValue = false;
    std::string_view value;
    if (auto equals = name.find('='); equals != std::string_view::npos) {
      hasValue = true;
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }

    const optionSpec* entry = findOption(name);
    if (entry == nullptr) {
      if (name == "help" || name == "h") {
        outcome.what = parseOutcome::status::help;
        return outcome;
      }
      return failure("flag provided but not defined: -" + std::string(name));
    }

    if (auto* flag = std::get_if<bool options::*>(&entry->field)) {
      if (!hasValue) {
        values.**flag = true;
      } else if (auto parsed = parseBoolean(value)) {
        values.**flag = *parsed;
      } else {
        return failure("invalid boolean value " + common::quoteText(value) + " for -" +
                       std::string(name) + ": parse error");
      }
      continue;
    }
    if (!hasValue) {
      if (next == arguments.size()) {
        return failure("flag needs an argument: -" + std::string(name));
      }
      value = arguments[next++];
    }
    if (std::string problem = setValue(values, *entry, value); !problem.empty()) {
      return failure(std::move(problem));
    }
  }
  return outcome;
}

std::string usageText(std::string_view programName) {
  const options defaults;
  std::string text = "Usage of " + std::string(programName) + ":\n";
  for (const optionSpec& entry : optionTable()) {
    text.append("  -").append(entry.name);
    if (auto kind = kindWord(entry); !kind.empty()) text.append(" ").append(kind);
    text.append("\n    \t").append(entry.help);
    if (auto shown = defaultText(defaults, entry); !shown.empty()) {
      text.append(" (default ").append(shown).append(")");
    }
    text.append("\n");
  }
  return text;
}

}  // namespace tamrinet::cli
