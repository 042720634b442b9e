#include "common/json_key.hpp"

#include "common/utf8.hpp"

namespace tamrinet::common {

bool jsonKeyFoldsTo(std::string_view key, std::string_view name) {
  auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < key.size() && j < name.size()) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    char folded;
    if (c < 0x80) {
      folded = upper(static_cast<char>(c));
      ++i;
    } else {
      utf8Rune r = decodeFirstRune(key.substr(i));
      if (!r.valid) return false;
      if (r.value == 0x017F) {
        folded = 'S';
      } else if (r.value == 0x212A) {
        folded = 'K';
      } else {
        return false;
      }
      i += r.length;
    }
    if (folded != upper(name[j])) return false;
    ++j;
  }
  return i == key.size() && j == name.size();
}

}  // namespace tamrinet::common
