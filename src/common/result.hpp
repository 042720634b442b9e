// expected with our error type. Kept out of error.hpp so that pure code that returns no result
// stays apart from it. Where the standard library lacks <expected> (clang 14 on libstdc++ 12, the
// fuzzers' build) common::expected and common::unexpected are the stand-ins of
// expected_fallback.hpp; defining TAMRINET_EXPECTED_FALLBACK picks them everywhere, to check that
// the project's code keeps to what they offer. Code spells an error result common::fail(...).
#pragma once

#include <string>
#include <utility>
#include <version>

#include "common/error.hpp"

#if defined(__cpp_lib_expected) && !defined(TAMRINET_EXPECTED_FALLBACK)
#include <expected>
namespace tamrinet::common {
using std::expected;
using std::unexpected;
}  // namespace tamrinet::common
#else
#include "common/expected_fallback.hpp"
namespace tamrinet::common {
using fallback::expected;
using fallback::unexpected;
}  // namespace tamrinet::common
#endif

namespace tamrinet::common {

template <class T>
using result = expected<T, error>;

inline unexpected<error> fail(error e) { return unexpected<error>(std::move(e)); }
inline unexpected<error> fail(std::string message) {
  return unexpected<error>(error(std::move(message)));
}

}  // namespace tamrinet::common
