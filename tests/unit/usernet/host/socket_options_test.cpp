/*
 * Calls setKeepAlive on real descriptors and asks the kernel for the outcome: a TCP socket must
 * report the chosen times, and a descriptor of another kind must give the system's error text.
 */
#include "usernet/host/socket_options.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/errno_text.hpp"

namespace tamrinet::usernet::host {
namespace {

int intOption(int fd, int level, int name) {
  // Stays -1 if getsockopt fails, which matches neither of the times expected below.
  int value = -1;
  socklen_t length = sizeof value;
  ::getsockopt(fd, level, name, &value, &length);
  return value;
}

TEST(socketOptionsTest, keepAliveIsOnWithItsIdleTimeAndInterval) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // The two times differ so that swapping them would fail the checks.
  auto set = setKeepAlive(fd, std::chrono::seconds(75), std::chrono::seconds(30));
  EXPECT_TRUE(set.has_value());
  EXPECT_NE(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 75);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 30);
  ::close(fd);
}

TEST(socketOptionsTest, aDescriptorThatIsNoSocketGivesTheSystemsReason) {
  // An open descriptor, so the error is ENOTSOCK and not EBADF.
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  auto set = setKeepAlive(fd, std::chrono::seconds(60), std::chrono::seconds(60));
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().message(), common::errnoText(ENOTSOCK));
  ::close(fd);
}

}  // namespace
}  // namespace tamrinet::usernet::host
