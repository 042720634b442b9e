#include "http/header_tokens.hpp"

#include "common/utf8.hpp"
#include "common/white_space.hpp"

namespace tamrinet::http {
namespace {

// One rune of `text` starting at `at`, folded: ASCII letters to upper case, long s to 'S', the
// Kelvin sign to 'K'; every other rune (and every invalid byte) keeps its own bytes.
struct foldedRune {
  char32_t value;
  std::size_t length;
  bool invalid;
  unsigned char rawByte;
};

foldedRune foldAt(std::string_view text, std::size_t at) {
  const unsigned char c = static_cast<unsigned char>(text[at]);
  if (c < 0x80) {
    const char32_t upper = (c >= 'a' && c <= 'z') ? c - 32 : c;
    return {upper, 1, false, c};
  }
  common::utf8Rune r = common::decodeFirstRune(text.substr(at));
  if (!r.valid) return {0, 1, true, c};
  if (r.value == 0x017F) return {U'S', r.length, false, c};
  if (r.value == 0x212A) return {U'K', r.length, false, c};
  return {r.value, r.length, false, c};
}

}  // namespace

std::vector<std::string_view> headerTokens(const httpHeaders& headers, std::string_view name) {
  std::vector<std::string_view> tokens;
  for (std::string_view value : headers.values(name)) {
    for (;;) {
      const std::size_t comma = value.find(',');
      tokens.push_back(common::trimWhiteSpace(value.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return tokens;
}

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const foldedRune x = foldAt(a, i);
    const foldedRune y = foldAt(b, j);
    if (x.invalid || y.invalid) {
      if (!(x.invalid && y.invalid && x.rawByte == y.rawByte)) return false;
    } else if (x.value != y.value) {
      return false;
    }
    i += x.length;
    j += y.length;
  }
  return i == a.size() && j == b.size();
}

}  // namespace tamrinet::http
