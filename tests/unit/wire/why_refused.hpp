// The reason a checked reader refused its bytes, or none when it took them: a test that expects
// a refusal then fails plainly instead of reading the error of a value.
#pragma once

#include <optional>

#include "wire/checked.hpp"

namespace tamrinet::wire {

template <class View>
std::optional<malformed> whyRefused(const checked<View>& result) {
  if (result) return std::nullopt;
  return result.error();
}

}  // namespace tamrinet::wire
