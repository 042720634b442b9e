#include "common/json_writer.hpp"

#include <algorithm>

#include "common/utf8.hpp"

namespace tamrinet::common {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out.push_back(hexDigits[(code >> 12) & 0xF]);
  out.push_back(hexDigits[(code >> 8) & 0xF]);
  out.push_back(hexDigits[(code >> 4) & 0xF]);
  out.push_back(hexDigits[code & 0xF]);
}

bool needsNoEscape(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of characters that stand as they are (all of a base64 frame) go in one append.
    std::size_t run = i;
    while (run < text.size() && needsNoEscape(static_cast<unsigned char>(text[run]))) ++run;
    if (run > i) {
      out.append(text.substr(i, run - i));
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<':
        case '>':
        case '&': appendUnicodeEscape(out, c); break;
        default:
          if (c < 0x20) {
            appendUnicodeEscape(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    utf8Rune rune = decodeFirstRune(text.substr(i));
    if (!rune.valid) {
      out += "\\ufffd";
    } else if (rune.value == 0x2028 || rune.value == 0x2029) {
      // Line separators end a JavaScript string literal.
      appendUnicodeEscape(out, static_cast<unsigned>(rune.value));
    } else {
      out.append(text.substr(i, rune.length));
    }
    i += rune.length;
  }
  out.push_back('"');
}

jsonObjectWriter& jsonObjectWriter::addString(std::string key, std::string_view value) {
  std::string encoded;
  encoded.reserve(value.size() + 2);
  appendJsonString(encoded, value);
  put(std::move(key), std::move(encoded));
  return *this;
}

jsonObjectWriter& jsonObjectWriter::addBool(std::string key, bool value) {
  put(std::move(key), value ? "true" : "false");
  return *this;
}

jsonObjectWriter& jsonObjectWriter::addUint(std::string key, std::uint64_t value) {
  put(std::move(key), std::to_string(value));
  return *this;
}

jsonObjectWriter& jsonObjectWriter::addNull(std::string key) {
  put(std::move(key), "null");
  return *this;
}

jsonObjectWriter& jsonObjectWriter::addObject(std::string key, const jsonObjectWriter& value) {
  put(std::move(key), value.finish(false));
  return *this;
}

jsonObjectWriter& jsonObjectWriter::addObjects(std::string key,
                                               const std::vector<jsonObjectWriter>& values) {
  std::string encoded = "[";
  for (const auto& value : values) {
    if (encoded.size() > 1) encoded += ',';
    encoded += value.finish(false);
  }
  encoded += ']';
  put(std::move(key), std::move(encoded));
  return *this;
}

void jsonObjectWriter::put(std::string key, std::string encoded) {
  for (auto& [k, v] : members_) {
    if (k == key) {
      v = std::move(encoded);
      return;
    }
  }
  if (members_.empty()) members_.reserve(8);
  members_.emplace_back(std::move(key), std::move(encoded));
}

std::string jsonObjectWriter::finish(bool lineBreak) const {
  // std::string orders bytes unsigned, as the keys must come out.
  std::vector<const std::pair<std::string, std::string>*> sorted;
  sorted.reserve(members_.size());
  std::size_t size = 2;
  for (const auto& member : members_) {
    sorted.push_back(&member);
    size += member.first.size() + member.second.size() + 4;
  }
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::string out = "{";
  out.reserve(size + 1);
  bool first = true;
  for (const auto* member : sorted) {
    const auto& [key, value] = *member;
    if (!first) out.push_back(',');
    first = false;
    appendJsonString(out, key);
    out.push_back(':');
    out += value;
  }
  out.push_back('}');
  if (lineBreak) out.push_back('\n');
  return out;
}

}  // namespace tamrinet::common
