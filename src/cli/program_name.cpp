#include "cli/program_name.hpp"

#include "common/utf8.hpp"

namespace tamrinet::cli {
namespace {

std::string_view baseName(std::string_view path, pathRules rules) {
  if (rules == pathRules::windows) {
    bool letter = path.size() >= 2 && ((path[0] >= 'A' && path[0] <= 'Z') ||
                                       (path[0] >= 'a' && path[0] <= 'z'));
    if (letter && path[1] == ':') path.remove_prefix(2);
  }
  std::string_view separators = rules == pathRules::windows ? "\\/" : "/";
  if (auto last = path.find_last_of(separators); last != std::string_view::npos) {
    path.remove_prefix(last + 1);
  }
  return path;
}

// The ASCII letter a rune lower-cases to, or 0 when its lower case is not ASCII. Under the
// Unicode simple case mapping only A-Z, U+0130 (capital I with dot above, to "i") and U+212A
// (Kelvin sign, to "k") land in ASCII; every other rune cannot match the ASCII prefix.
char asciiLowerCase(char32_t rune) {
  if (rune < 0x80) {
    char c = static_cast<char>(rune);
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (rune == 0x0130) return 'i';
  if (rune == 0x212A) return 'k';
  return 0;
}

}  // namespace

bool isNativeHostProgramName(std::string_view argv0, pathRules rules) {
  std::string_view name = baseName(argv0, rules);
  for (char expected : nativeHostName) {
    if (name.empty()) return false;
    common::utf8Rune rune = common::decodeFirstRune(name);
    // Invalid bytes lower-case to U+FFFD, which is not ASCII.
    if (!rune.valid || asciiLowerCase(rune.value) != expected) return false;
    name.remove_prefix(rune.length);
  }
  return true;
}

}  // namespace tamrinet::cli
