#pragma once

#include <string_view>

namespace tamrinet::common {

// Constant-time comparison for tokens: false when the lengths differ, otherwise every byte pair
// is visited and the XORs are OR-ed together, so the time does not depend on where they differ.
bool secureEqual(std::string_view a, std::string_view b);

}  // namespace tamrinet::common
