#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "common/base64.hpp"
#include "common/errno_text.hpp"
#include "sessions/session_store.hpp"

namespace tamrinet::sessions {

common::result<std::string> randomToken(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  std::size_t filled = 0;
  while (filled < n) {
    // Blocks only until the kernel's pool is first initialised, early at boot.
    ssize_t got = ::getrandom(bytes.data() + filled, n - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return common::fail("getrandom: " + common::errnoText(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  return common::encodeBase64UrlUnpadded(bytes);
}

}  // namespace tamrinet::sessions
