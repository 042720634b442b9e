#include "cli/value_text.hpp"

#include <limits>

namespace tamrinet::cli {
namespace {

char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Underscores only between digits, or between a base prefix and a digit.
bool underscoresWellPlaced(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

std::optional<bool> parseBoolean(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return std::nullopt;
}

common::expected<std::uint64_t, numberError> parseUnsigned(std::string_view text) {
  if (text.empty()) return common::unexpected(numberError::syntax);
  std::string_view digits = text;
  unsigned base = 10;
  if (text[0] == '0') {
    if (text.size() >= 3 && lower(text[1]) == 'b') {
      base = 2, digits.remove_prefix(2);
    } else if (text.size() >= 3 && lower(text[1]) == 'o') {
      base = 8, digits.remove_prefix(2);
    } else if (text.size() >= 3 && lower(text[1]) == 'x') {
      base = 16, digits.remove_prefix(2);
    } else {
      base = 8, digits.remove_prefix(1);
    }
  }

  constexpr std::uint64_t maxValue = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t cutoff = maxValue / base + 1;  // smallest n with n * base > maxValue
  bool underscores = false;
  std::uint64_t n = 0;
  for (char c : digits) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return common::unexpected(numberError::syntax);
    }
    if (d >= base) return common::unexpected(numberError::syntax);
    if (n >= cutoff) return common::unexpected(numberError::range);
    n *= base;
    std::uint64_t next = n + d;
    if (next < n) return common::unexpected(numberError::range);
    n = next;
  }
  if (underscores && !underscoresWellPlaced(text)) return common::unexpected(numberError::syntax);
  return n;
}

}  // namespace tamrinet::cli
