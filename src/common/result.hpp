// std::expected with our error type. Kept out of error.hpp so that pure code built by clang 14
// (the fuzzers), whose standard library lacks <expected>, can still use the error type.
#pragma once

#include <expected>

#include "common/error.hpp"

namespace tamrinet::common {

template <class T>
using result = std::expected<T, error>;

inline std::unexpected<error> fail(error e) { return std::unexpected<error>(std::move(e)); }
inline std::unexpected<error> fail(std::string message) {
  return std::unexpected<error>(error(std::move(message)));
}

}  // namespace tamrinet::common
