#include "cli/option_parser.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "cli/value_text.hpp"
#include "common/duration_text.hpp"
#include "common/quoted_text.hpp"

namespace tamrinet::cli::detail {
namespace {

std::string invalidValue(std::string_view value, std::string_view name, std::string_view why) {
  return "invalid value " + common::quoteText(value) + " for flag -" + std::string(name) + ": " +
         std::string(why);
}

}  // namespace

std::string badSyntax(std::string_view argument) { return "bad flag syntax: " + std::string(argument); }

std::string notDefined(std::string_view name) {
  return "flag provided but not defined: -" + std::string(name);
}

std::string needsArgument(std::string_view name) { return "flag needs an argument: -" + std::string(name); }

std::string invalidBoolean(std::string_view value, std::string_view name) {
  return "invalid boolean value " + common::quoteText(value) + " for -" + std::string(name) +
         ": parse error";
}

std::string setText(std::string& field, std::string_view text, std::string_view) {
  field = std::string(text);
  return {};
}

std::string setDuration(std::chrono::nanoseconds& field, std::string_view text, std::string_view name) {
  auto d = common::parseDuration(text);
  if (!d) return invalidValue(text, name, "parse error");
  field = *d;
  return {};
}

std::string setUnsigned(std::uint64_t& field, std::string_view text, std::string_view name) {
  auto n = parseUnsigned(text);
  if (!n) {
    const bool range = n.error() == numberError::range;
    return invalidValue(text, name, range ? "value out of range" : "parse error");
  }
  field = *n;
  return {};
}

// A decimal number, whole; nothing else (no hexadecimal, no infinity, no leading "+").
std::string setFloat(double& field, std::string_view text, std::string_view name) {
  double value = 0;
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) return invalidValue(text, name, "value out of range");
  if (ec != std::errc() || stop != end || !std::isfinite(value)) return invalidValue(text, name, "parse error");
  field = value;
  return {};
}

bool setBoolean(bool& field, std::string_view text) {
  auto parsed = parseBoolean(text);
  if (!parsed) return false;
  field = *parsed;
  return true;
}

std::string stringDefault(const std::string& value) {
  return value.empty() ? std::string() : common::quoteText(value);
}

std::string durationDefault(std::chrono::nanoseconds value) {
  return value.count() == 0 ? std::string() : common::formatDuration(value);
}

std::string floatDefault(double value) {
  if (value == 0) return {};
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

}  // namespace tamrinet::cli::detail
