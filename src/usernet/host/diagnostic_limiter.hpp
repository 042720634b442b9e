// A diagnostic line that the guest can cause at will (one per datagram to an unroutable
// destination) is written at most once per interval, as the martian line is; the lines left out
// are counted, so a flood shows in the counters instead of the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "usernet/stack/instant.hpp"

namespace tamrinet::usernet::host {

class diagnosticLimiter {
 public:
  static constexpr std::chrono::minutes interval{1};

  // Whether a line may be written now; if so, the interval starts again.
  bool allow(stack::instant now) {
    if (last_ && now - *last_ < interval) {
      ++suppressed_;
      return false;
    }
    last_ = now;
    return true;
  }
  std::uint64_t suppressed() const { return suppressed_; }

 private:
  std::optional<stack::instant> last_;
  std::uint64_t suppressed_ = 0;
};

}  // namespace tamrinet::usernet::host
