#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "common/errno_text.hpp"
#include "nativemsg/byte_stream.hpp"

namespace tamrinet::nativemsg {

void useBinaryMode(int) {}

common::result<std::size_t> readSome(int fd, std::span<std::uint8_t> buffer) {
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return common::fail("read standard input: " + common::errnoText(errno));
  }
}

common::result<void> writeAll(int fd, std::span<const std::string> pieces) {
  std::vector<iovec> parts;
  parts.reserve(pieces.size());
  for (const std::string& p : pieces) {
    parts.push_back(iovec{const_cast<char*>(p.data()), p.size()});
  }
  std::size_t index = 0;
  while (index < parts.size()) {
    ssize_t n = ::writev(fd, parts.data() + index,
                         static_cast<int>(std::min<std::size_t>(parts.size() - index, IOV_MAX)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::fail("write standard output: " + common::errnoText(errno));
    }
    auto left = static_cast<std::size_t>(n);
    while (index < parts.size() && left >= parts[index].iov_len) {
      left -= parts[index].iov_len;
      ++index;
    }
    if (index < parts.size()) {
      parts[index].iov_base = static_cast<char*>(parts[index].iov_base) + left;
      parts[index].iov_len -= left;
    }
  }
  return {};
}

}  // namespace tamrinet::nativemsg
