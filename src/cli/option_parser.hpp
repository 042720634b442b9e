// The table machinery of command lines: a table of options (name, the field of an options struct
// it fills, help text) read by one parser and one usage text, so that they cannot disagree. The
// program's options (option_table.hpp) and the TAP bridge's (tools/tap_bridge) use it.
//
// Syntax: "-name" or "--name"; non-boolean options take their value after "=" or as the next
// argument; a boolean is set by its bare name or by "=value". Parsing stops at the first argument
// that does not start with "-", at a lone "-", or after "--" (which it consumes); what follows is
// left to the caller. A repeated option keeps its last value. "-h"/"-help" (any hyphen count)
// asks for the usage text. Errors and the usage text keep the wording and layout our users'
// scripts already read: "flag provided but not defined: -x", options listed one by one with
// their help text indented below.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace tamrinet::cli {

// The field an option fills; its type is the option's kind (string, boolean, duration, uint,
// float).
template <class Options>
using optionFieldOf = std::variant<std::string Options::*, bool Options::*,
                                   std::chrono::nanoseconds Options::*, std::uint64_t Options::*,
                                   double Options::*>;

template <class Options>
struct optionSpecOf {
  std::string_view name;
  optionFieldOf<Options> field;
  std::string_view help;
};

template <class Options>
struct optionParse {
  enum class status { run, help, error };
  status what = status::run;
  Options values;            // meaningful for run
  std::string message;       // for error: one line, without its line break
  std::size_t consumed = 0;  // arguments taken as options (for run)
};

namespace detail {

// The texts, and the values' own parsers: option_parser.cpp.
std::string badSyntax(std::string_view argument);
std::string notDefined(std::string_view name);
std::string needsArgument(std::string_view name);
std::string invalidBoolean(std::string_view value, std::string_view name);
std::string setText(std::string& field, std::string_view text, std::string_view name);
std::string setDuration(std::chrono::nanoseconds& field, std::string_view text, std::string_view name);
std::string setUnsigned(std::uint64_t& field, std::string_view text, std::string_view name);
std::string setFloat(double& field, std::string_view text, std::string_view name);
bool setBoolean(bool& field, std::string_view text);
std::string stringDefault(const std::string& value);
std::string durationDefault(std::chrono::nanoseconds value);
std::string floatDefault(double value);

}  // namespace detail

// Nullptr for a name the table (in ascending byte order of the names) does not define.
template <class Options>
const optionSpecOf<Options>* findOptionIn(std::span<const optionSpecOf<Options>> table,
                                          std::string_view name) {
  auto it = std::ranges::lower_bound(table, name, {}, &optionSpecOf<Options>::name);
  if (it == table.end() || it->name != name) return nullptr;
  return &*it;
}

// arguments: everything after the program name; values start as `initial`.
template <class Options>
optionParse<Options> parseOptions(std::span<const optionSpecOf<Options>> table,
                                  std::span<const std::string_view> arguments, Options initial) {
  using status = typename optionParse<Options>::status;
  optionParse<Options> outcome;
  outcome.values = std::move(initial);
  auto failure = [&](std::string message) {
    outcome.what = status::error;
    outcome.message = std::move(message);
    return outcome;
  };
  std::size_t next = 0;
  while (next < arguments.size()) {
    std::string_view argument = arguments[next];
    if (argument.size() < 2 || argument[0] != '-') break;
    std::size_t hyphens = 1;
    if (argument[1] == '-') {
      hyphens = 2;
      if (argument.size() == 2) {  // "--" ends the options and is consumed
        ++next;
        break;
      }
    }
    std::string_view name = argument.substr(hyphens);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failure(detail::badSyntax(argument));
    ++next;

    bool hasValue = false;
    std::string_view value;
    if (auto equals = name.find('='); equals != std::string_view::npos) {
      hasValue = true;
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }

    const optionSpecOf<Options>* entry = findOptionIn(table, name);
    if (entry == nullptr) {
      if (name == "help" || name == "h") {
        outcome.what = status::help;
        return outcome;
      }
      return failure(detail::notDefined(name));
    }
    if (auto* flag = std::get_if<bool Options::*>(&entry->field)) {
      if (!hasValue) {
        outcome.values.**flag = true;
      } else if (!detail::setBoolean(outcome.values.**flag, value)) {
        return failure(detail::invalidBoolean(value, name));
      }
      continue;
    }
    if (!hasValue) {
      if (next == arguments.size()) return failure(detail::needsArgument(name));
      value = arguments[next++];
    }
    std::string problem = std::visit(
        [&](auto member) -> std::string {
          auto& field = outcome.values.*member;
          using kind = std::remove_cvref_t<decltype(field)>;
          if constexpr (std::is_same_v<kind, std::string>) {
            return detail::setText(field, value, name);
          } else if constexpr (std::is_same_v<kind, std::chrono::nanoseconds>) {
            return detail::setDuration(field, value, name);
          } else if constexpr (std::is_same_v<kind, std::uint64_t>) {
            return detail::setUnsigned(field, value, name);
          } else if constexpr (std::is_same_v<kind, double>) {
            return detail::setFloat(field, value, name);
          } else {
            return {};  // booleans were set above
          }
        },
        entry->field);
    if (!problem.empty()) return failure(std::move(problem));
  }
  outcome.consumed = next;
  return outcome;
}

// One entry per option, each line ending with a line break: "  -name kind", then the help text
// after "    \t", with "(default ...)" unless the default is its kind's zero value.
template <class Options>
std::string optionUsage(std::span<const optionSpecOf<Options>> table, const Options& defaults) {
  std::string text;
  for (const optionSpecOf<Options>& entry : table) {
    std::string kind, shown;
    std::visit(
        [&](auto member) {
          const auto& value = defaults.*member;
          using field = std::remove_cvref_t<decltype(value)>;
          if constexpr (std::is_same_v<field, std::string>) {
            kind = "string", shown = detail::stringDefault(value);
          } else if constexpr (std::is_same_v<field, bool>) {
            shown = value ? "true" : "";  // booleans have no kind word
          } else if constexpr (std::is_same_v<field, std::chrono::nanoseconds>) {
            kind = "duration", shown = detail::durationDefault(value);
          } else if constexpr (std::is_same_v<field, std::uint64_t>) {
            kind = "uint", shown = value == 0 ? std::string() : std::to_string(value);
          } else {
            kind = "float", shown = detail::floatDefault(value);
          }
        },
        entry.field);
    text.append("  -").append(entry.name);
    if (!kind.empty()) text.append(" ").append(kind);
    text.append("\n    \t").append(entry.help);
    if (!shown.empty()) text.append(" (default ").append(shown).append(")");
    text.append("\n");
  }
  return text;
}

}  // namespace tamrinet::cli
