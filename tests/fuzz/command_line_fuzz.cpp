// Fuzz target: the command-line parser. The input, split at NUL bytes, is the argument list after
// the program name (an argument cannot hold a NUL). Checks that a refusal is one line (unless an
// argument brought a line break); that the options of a run, written back as "-name=value"
// arguments (durations as the usage text writes them), parse to the same options; and, for every
// argument, that a duration reads back from its own text, and that an unsigned number without
// underscores reads as std::from_chars reads it in the base of its prefix.
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>
#include <vector>

#include "cli/command_line.hpp"
#include "cli/option_table.hpp"
#include "cli/value_text.hpp"
#include "common/duration_text.hpp"

namespace {

using namespace tamrinet;
using namespace tamrinet::cli;
using status = parseOutcome::status;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

std::vector<std::string> commandLineOf(const options& values) {
  std::vector<std::string> out;
  for (const optionSpec& entry : optionTable()) {
    std::string argument = "-" + std::string(entry.name) + "=";
    std::visit(
        [&](auto member) {
          const auto& value = values.*member;
          using field = std::remove_cvref_t<decltype(value)>;
          if constexpr (std::is_same_v<field, std::string>) {
            argument += value;
          } else if constexpr (std::is_same_v<field, bool>) {
            argument += value ? "true" : "false";
          } else if constexpr (std::is_same_v<field, std::chrono::nanoseconds>) {
            argument += common::formatDuration(value);
          } else {
            argument += std::to_string(value);
          }
        },
        entry.field);
    out.push_back(std::move(argument));
  }
  return out;
}

bool sameOptions(const options& a, const options& b) {
  bool same = true;
  for (const optionSpec& entry : optionTable()) {
    std::visit([&](auto member) { same = same && a.*member == b.*member; }, entry.field);
  }
  return same;
}

// The base from the prefix as parseUnsigned reads it; digits of that base only, no underscores.
void checkUnsigned(std::string_view text) {
  if (text.empty() || text.find('_') != std::string_view::npos) return;
  std::string_view digits = text;
  int base = 10;
  if (text[0] == '0' && text.size() >= 3 && (text[1] | 0x20) == 'x') {
    base = 16, digits.remove_prefix(2);
  } else if (text[0] == '0' && text.size() >= 3 && (text[1] | 0x20) == 'o') {
    base = 8, digits.remove_prefix(2);
  } else if (text[0] == '0' && text.size() >= 3 && (text[1] | 0x20) == 'b') {
    base = 2, digits.remove_prefix(2);
  } else if (text[0] == '0') {
    base = 8, digits.remove_prefix(1);
  }
  const auto got = parseUnsigned(text);
  if (digits.empty()) {
    check(got.has_value() && *got == 0);  // a lone "0"
    return;
  }
  std::uint64_t want = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), want, base);
  if (end != digits.data() + digits.size() || ec == std::errc::invalid_argument) {
    // Not all digits: a syntax error, unless the value overflowed before the bad character.
    if (ec == std::errc::result_out_of_range) {
      check(!got && got.error() == numberError::range);
    } else {
      check(!got);
    }
  } else if (ec == std::errc::result_out_of_range) {
    check(!got && got.error() == numberError::range);
  } else {
    check(got.has_value() && *got == want);
  }
}

void checkDuration(std::string_view text) {
  const auto d = common::parseDuration(text);
  if (!d) return;
  check(common::parseDuration(common::formatDuration(*d)) == d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> arguments;
  for (std::size_t start = 0; start <= input.size() && arguments.size() < 64;) {
    std::size_t end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    arguments.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  if (input.empty()) arguments.clear();

  const environmentDefaults environment{"token-from-env", "admin-from-env"};
  const parseOutcome outcome = parseCommandLine(arguments, environment);
  switch (outcome.what) {
    case status::error: {
      // Names and arguments are quoted raw in some messages, line breaks included.
      bool lineBreaks = false;
      for (std::string_view a : arguments) lineBreaks = lineBreaks || a.find('\n') != a.npos;
      check(!outcome.message.empty());
      check(lineBreaks || outcome.message.find('\n') == std::string::npos);
      break;
    }
    case status::help:
      break;
    case status::run: {
      const std::vector<std::string> written = commandLineOf(outcome.values);
      const std::vector<std::string_view> again(written.begin(), written.end());
      const parseOutcome reread = parseCommandLine(again, {});
      check(reread.what == status::run);
      check(sameOptions(reread.values, outcome.values));
      break;
    }
  }

  for (std::string_view argument : arguments) {
    checkUnsigned(argument);
    checkDuration(argument);
    if (auto equals = argument.find('='); equals != std::string_view::npos) {
      checkUnsigned(argument.substr(equals + 1));
      checkDuration(argument.substr(equals + 1));
    }
  }
  return 0;
}
