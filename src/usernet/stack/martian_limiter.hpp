// Rate limit of the "martian packet" line: each kind (loopback source, loopback destination) is
// reported at most once per interval, so a guest spraying such packets cannot flood the log.
#pragma once

#include <chrono>
#include <optional>

#include "usernet/stack/instant.hpp"

namespace tamrinet::usernet::stack {

class martianLimiter {
 public:
  static constexpr std::chrono::minutes interval{1};

  // Whether a line of this kind may be written now; if so, the interval starts again.
  bool allow(bool loopbackSource, instant now) {
    std::optional<instant>& last = loopbackSource ? lastSource_ : lastDestination_;
    if (last && now - *last < interval) return false;
    last = now;
    return true;
  }

 private:
  std::optional<instant> lastSource_;
  std::optional<instant> lastDestination_;
};

}  // namespace tamrinet::usernet::stack
