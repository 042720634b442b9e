#include <sys/random.h>

#include <cerrno>

#include "common/errno_text.hpp"
#include "sessions/random_bytes.hpp"

namespace tamrinet::sessions {

common::result<void> fillRandom(std::span<std::uint8_t> bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // Blocks only until the kernel's pool is first initialised, early at boot.
    ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return common::fail("getrandom: " + common::errnoText(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace tamrinet::sessions
