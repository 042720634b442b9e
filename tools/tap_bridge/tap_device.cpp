#include "tap_device.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tamrinet::tools {

common::result<int> createTap(const std::string& name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return common::fail(std::string("open /dev/net/tun: ") + std::strerror(errno));
  ifreq request{};
  request.ifr_flags = IFF_TAP | IFF_NO_PI | IFF_VNET_HDR;
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &request) < 0) {
    int e = errno;
    ::close(fd);
    return common::fail("create tap " + name + ": " + std::strerror(e));
  }
  return fd;
}

common::result<void> moveToNamespace(const std::string& interface, const std::string& netns) {
  pid_t child = ::fork();
  if (child < 0) return common::fail(std::string("fork: ") + std::strerror(errno));
  if (child == 0) {
    ::execlp("ip", "ip", "link", "set", "dev", interface.c_str(), "netns", netns.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return common::fail("ip link set dev " + interface + " netns " + netns + " failed");
  }
  return {};
}

}  // namespace tamrinet::tools
