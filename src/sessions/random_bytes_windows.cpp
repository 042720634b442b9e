/*
 * Fills the span from the system-preferred generator, in chunks because the call takes a 32-bit
 * length.
 */
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>

#include "sessions/random_bytes.hpp"

namespace tamrinet::sessions {

common::result<void> fillRandom(std::span<std::uint8_t> bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(bytes.size() - filled, 1u << 30));
    // The null algorithm handle goes with the system-preferred flag. Success means the whole chunk
    // was filled, so filled advances by chunk.
    NTSTATUS status = ::BCryptGenRandom(nullptr, bytes.data() + filled, chunk,
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    // Negative NTSTATUS values are errors.
    if (status < 0) {
      char code[16];
      std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(status));
      return common::fail(std::string("BCryptGenRandom: status ") + code);
    }
    filled += chunk;
  }
  return {};
}

}  // namespace tamrinet::sessions
