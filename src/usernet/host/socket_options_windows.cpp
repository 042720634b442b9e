#include <winsock2.h>
#include <mstcpip.h>
#include <mswsock.h>

#include "common/windows_error_text.hpp"
#include "usernet/host/socket_options.hpp"

namespace tamrinet::usernet::host {

namespace {

template <typename Input>
common::result<void> socketControl(nativeSocket socket, DWORD code, Input input) {
  DWORD returned = 0;
  if (::WSAIoctl(static_cast<SOCKET>(socket), code, &input, sizeof input, nullptr, 0, &returned,
                 nullptr, nullptr) != 0) {
    return common::fail(common::windowsErrorText(static_cast<unsigned long>(::WSAGetLastError())));
  }
  return {};
}

}  // namespace

common::result<void> setKeepAlive(nativeSocket socket, std::chrono::seconds idle,
                                  std::chrono::seconds interval) {
  // Windows takes both times in milliseconds in one call; the probe count is the system's.
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<ULONG>(std::chrono::milliseconds(idle).count());
  values.keepaliveinterval = static_cast<ULONG>(std::chrono::milliseconds(interval).count());
  return socketControl(socket, SIO_KEEPALIVE_VALS, values);
}

common::result<void> ignorePortUnreachable(nativeSocket socket) {
  BOOL report = FALSE;
  return socketControl(socket, SIO_UDP_CONNRESET, report);
}

}  // namespace tamrinet::usernet::host
