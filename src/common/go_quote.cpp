#include "common/go_quote.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "common/utf8.hpp"

namespace tamrinet::common {
namespace {

struct runeRange {
  std::uint32_t low;
  std::uint32_t high;
};

constexpr runeRange printableRanges[] = {
#include "common/unicode_print_table.inc"
};

constexpr char lowerHex[] = "0123456789abcdef";

void appendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(lowerHex[(value >> shift) & 0xF]);
}

void appendEscapedRune(std::string& out, char32_t r) {
  if (r == U'"' || r == U'\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (isGoPrintable(r)) {
    appendUtf8(out, r);
    return;
  }
  switch (r) {
    case U'\a': out.append("\\a"); return;
    case U'\b': out.append("\\b"); return;
    case U'\f': out.append("\\f"); return;
    case U'\n': out.append("\\n"); return;
    case U'\r': out.append("\\r"); return;
    case U'\t': out.append("\\t"); return;
    case U'\v': out.append("\\v"); return;
    default: break;
  }
  if (r < U' ' || r == 0x7F) {
    out.append("\\x");
    appendHex(out, r, 2);
  } else if (r < 0x10000) {
    out.append("\\u");
    appendHex(out, r, 4);
  } else {
    out.append("\\U");
    appendHex(out, r, 8);
  }
}

}  // namespace

bool isGoPrintable(char32_t rune) {
  auto it = std::upper_bound(std::begin(printableRanges), std::end(printableRanges), rune,
                             [](char32_t r, const runeRange& range) { return r < range.low; });
  if (it == std::begin(printableRanges)) return false;
  --it;
  return rune <= it->high;
}

std::string goQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    utf8Rune r = decodeFirstRune(text);
    if (!r.valid) {
      out.append("\\x");
      appendHex(out, static_cast<unsigned char>(text.front()), 2);
      text.remove_prefix(1);
      continue;
    }
    appendEscapedRune(out, r.value);
    text.remove_prefix(r.length);
  }
  out.push_back('"');
  return out;
}

}  // namespace tamrinet::common
