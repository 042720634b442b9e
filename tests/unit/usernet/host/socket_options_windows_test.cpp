// The socket options through Winsock's own calls, on real sockets. (Whether a closed UDP port
// still fails later receives is not tested: wine does not report it the way Windows does.)
#include <winsock2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "common/windows_error_text.hpp"
#include "usernet/host/socket_options.hpp"

namespace tamrinet::usernet::host {
namespace {

class socketOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
  }
  void TearDown() override {
    for (SOCKET s : sockets_) ::closesocket(s);
    ::WSACleanup();
  }

  SOCKET open(int type, int protocol) {
    SOCKET s = ::socket(AF_INET, type, protocol);
    EXPECT_NE(s, INVALID_SOCKET);
    sockets_.push_back(s);
    return s;
  }

 private:
  std::vector<SOCKET> sockets_;
};

TEST_F(socketOptionsTest, keepAliveIsOn) {
  SOCKET s = open(SOCK_STREAM, IPPROTO_TCP);
  ASSERT_TRUE(setKeepAlive(s, std::chrono::seconds(75), std::chrono::seconds(30)).has_value());
  BOOL on = FALSE;
  int length = sizeof on;
  ASSERT_EQ(::getsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<char*>(&on), &length), 0);
  EXPECT_TRUE(on);
}

TEST_F(socketOptionsTest, aHandleThatIsNoSocketGivesTheSystemsReason) {
  auto set = setKeepAlive(static_cast<nativeSocket>(INVALID_SOCKET), std::chrono::seconds(60),
                          std::chrono::seconds(60));
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().message(), common::windowsErrorText(WSAENOTSOCK));
  auto ignored = ignorePortUnreachable(static_cast<nativeSocket>(INVALID_SOCKET));
  ASSERT_FALSE(ignored.has_value());
  EXPECT_EQ(ignored.error().message(), common::windowsErrorText(WSAENOTSOCK));
}

}  // namespace
}  // namespace tamrinet::usernet::host
