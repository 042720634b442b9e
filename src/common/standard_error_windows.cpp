#include <windows.h>

#include <algorithm>

#include "common/standard_error.hpp"

namespace tamrinet::common {

void writeStandardError(std::string_view bytes) {
  // WriteFile rather than the C library: no text-mode newline translation, and one call per
  // line so concurrent lines never mix.
  HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(handle, p, chunk, &written, nullptr) || written == 0) return;
    p += written;
    left -= written;
  }
}

}  // namespace tamrinet::common
