#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>

#include "common/windows_error_text.hpp"
#include "nativemsg/byte_stream.hpp"

namespace tamrinet::nativemsg {

namespace {

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// Pieces are joined into writes of at most this many bytes: WriteFile has no gathering form
// for pipes and consoles, and one call per batch keeps the reader's wake-ups few.
constexpr std::size_t joinLimit = 256 * 1024;

common::result<void> writeBytes(HANDLE handle, const char* p, std::size_t size) {
  while (size > 0) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!::WriteFile(handle, p, chunk, &written, nullptr)) {
      return common::fail("write standard output: " + common::windowsErrorText(::GetLastError()));
    }
    p += written;
    size -= written;
  }
  return {};
}

}  // namespace

void useBinaryMode(int fd) { ::_setmode(fd, _O_BINARY); }

common::result<std::size_t> readSome(int fd, std::span<std::uint8_t> buffer) {
  HANDLE handle = handleOf(fd);
  if (handle == INVALID_HANDLE_VALUE) {
    return common::fail("read standard input: " + common::windowsErrorText(ERROR_INVALID_HANDLE));
  }
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  if (!::ReadFile(handle, buffer.data(), want, &got, nullptr)) {
    const DWORD code = ::GetLastError();
    // The writing end of a pipe went away: that is the end of the stream.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return std::size_t{0};
    return common::fail("read standard input: " + common::windowsErrorText(code));
  }
  return static_cast<std::size_t>(got);
}

common::result<void> writeAll(int fd, std::span<const std::string> pieces) {
  HANDLE handle = handleOf(fd);
  if (handle == INVALID_HANDLE_VALUE) {
    return common::fail("write standard output: " + common::windowsErrorText(ERROR_INVALID_HANDLE));
  }
  std::string joined;
  for (const std::string& piece : pieces) {
    if (!joined.empty() && joined.size() + piece.size() > joinLimit) {
      if (auto r = writeBytes(handle, joined.data(), joined.size()); !r) return r;
      joined.clear();
    }
    if (piece.size() > joinLimit) {
      if (auto r = writeBytes(handle, piece.data(), piece.size()); !r) return r;
    } else {
      joined += piece;
    }
  }
  return writeBytes(handle, joined.data(), joined.size());
}

}  // namespace tamrinet::nativemsg
