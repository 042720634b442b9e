// How the system's JSON decoders match member keys to their fields: exactly, or else without
// regard to case as Unicode simple case folding has it.
#pragma once

#include <string_view>

namespace tamrinet::common {

// Whether key folds to name, an ASCII field name. Only ASCII letters, U+017F (long s, folds to s)
// and U+212A (Kelvin sign, folds to k) can fold onto ASCII letters; any other non-ASCII rune
// makes the key differ.
bool jsonKeyFoldsTo(std::string_view key, std::string_view name);

}  // namespace tamrinet::common
