#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>

#include "common/errno_text.hpp"
#include "common/file_content.hpp"
#include "common/windows_utf16.hpp"

namespace tamrinet::common {
namespace {

// Closes the C runtime's descriptor on every way out.
class fileDescriptor {
 public:
  explicit fileDescriptor(int fd) : fd_(fd) {}
  fileDescriptor(const fileDescriptor&) = delete;
  fileDescriptor& operator=(const fileDescriptor&) = delete;
  ~fileDescriptor() {
    if (fd_ >= 0) ::_close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

result<std::string> readFileContent(const std::string& path) {
  // The path is UTF-8; the wide API opens any name the file system holds. Binary mode: a token
  // file's bytes arrive as written.
  const std::wstring wide = utf8ToUtf16(path);
  int raw = ::_wopen(wide.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (raw < 0) {
    const int cause = errno;
    // The C runtime refuses to open a folder ("permission denied"); POSIX opens it and then
    // fails the read. Both report it the POSIX way.
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return fail("read " + path + ": " + errnoText(EISDIR));
    }
    return fail("open " + path + ": " + errnoText(cause));
  }
  fileDescriptor fd(raw);

  std::string content;
  char buffer[4096];
  for (;;) {
    int n = ::_read(fd.get(), buffer, sizeof buffer);
    if (n < 0) return fail("read " + path + ": " + errnoText(errno));
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

}  // namespace tamrinet::common
