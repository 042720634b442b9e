#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/errno_text.hpp"
#include "common/file_content.hpp"

namespace tamrinet::common {
namespace {

// Closes the descriptor on every way out.
class fileDescriptor {
 public:
  explicit fileDescriptor(int fd) : fd_(fd) {}
  fileDescriptor(const fileDescriptor&) = delete;
  fileDescriptor& operator=(const fileDescriptor&) = delete;
  ~fileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

result<std::string> readFileContent(const std::string& path) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return fail("open " + path + ": " + errnoText(errno));
  fileDescriptor fd(raw);

  std::string content;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read " + path + ": " + errnoText(errno));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

}  // namespace tamrinet::common
