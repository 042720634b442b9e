#include "common/quoted_text.hpp"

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

// The escape quoteText writes for a rune it does not keep.
void appendRuneEscape(std::string& out, char32_t r) {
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

void appendEscapedRune(std::string& out, char32_t r) {
  if (r == U'"' || r == U'\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
  } else if (isPrintable(r)) {
    appendUtf8(out, r);
  } else {
    appendRuneEscape(out, r);
  }
}

void appendByteEscape(std::string& out, char byte) {
  out.append("\\x");
  appendHex(out, static_cast<unsigned char>(byte), 2);
}

// Runes that end a line or drive a terminal: C0 controls, DEL, C1 controls (U+009B opens an
// escape sequence on its own) and the two Unicode line breaks.
bool isControlRune(char32_t r) {
  return r < U' ' || (r >= 0x7F && r <= 0x9F) || r == 0x2028 || r == 0x2029;
}

}  // namespace

bool isPrintable(char32_t rune) {
  auto it = std::upper_bound(std::begin(printableRanges), std::end(printableRanges), rune,
                             [](char32_t r, const runeRange& range) { return r < range.low; });
  if (it == std::begin(printableRanges)) return false;
  --it;
  return rune <= it->high;
}

std::string quoteText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    utf8Rune r = decodeFirstRune(text);
    if (!r.valid) {
      appendByteEscape(out, text.front());
      text.remove_prefix(1);
      continue;
    }
    appendEscapedRune(out, r.value);
    text.remove_prefix(r.length);
  }
  out.push_back('"');
  return out;
}

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const unsigned char c = static_cast<unsigned char>(text.front());
    if (c >= 0x20 && c < 0x7F) {  // the common case, and never part of a longer rune
      out.push_back(static_cast<char>(c));
      text.remove_prefix(1);
      continue;
    }
    utf8Rune r = decodeFirstRune(text);
    if (!r.valid) {
      appendByteEscape(out, text.front());
    } else if (isControlRune(r.value)) {
      appendRuneEscape(out, r.value);
    } else {
      out.append(text.substr(0, r.length));
    }
    text.remove_prefix(r.length);
  }
  return out;
}

}  // namespace tamrinet::common
