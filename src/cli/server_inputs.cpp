#include "cli/server_inputs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/errno_text.hpp"
#include "common/white_space.hpp"

namespace tamrinet::cli {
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

common::result<std::string> readTokenFile(const std::string& path) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return common::fail("open " + path + ": " + common::errnoText(errno));
  fileDescriptor fd(raw);

  std::string content;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::fail("read " + path + ": " + common::errnoText(errno));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return std::string(common::trimWhiteSpace(content));
}

std::set<std::string> splitOrigins(std::string_view list) {
  std::set<std::string> origins;
  while (true) {
    std::size_t comma = list.find(',');
    std::string_view piece = common::trimWhiteSpace(list.substr(0, comma));
    if (!piece.empty()) origins.emplace(piece);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return origins;
}

}  // namespace tamrinet::cli
