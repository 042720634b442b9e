#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "common/errno_text.hpp"
#include "usernet/host/socket_options.hpp"

namespace tamrinet::usernet::host {

namespace {

common::result<void> setIntOption(nativeSocket socket, int level, int name, int value) {
  if (::setsockopt(socket, level, name, &value, sizeof value) != 0) {
    return common::fail(common::errnoText(errno));
  }
  return {};
}

}  // namespace

common::result<void> setKeepAlive(nativeSocket socket, std::chrono::seconds idle,
                                  std::chrono::seconds interval) {
#ifdef TCP_KEEPIDLE
  constexpr int idleOption = TCP_KEEPIDLE;
#else
  constexpr int idleOption = TCP_KEEPALIVE;  // the idle time's name on macOS
#endif
  if (auto on = setIntOption(socket, SOL_SOCKET, SO_KEEPALIVE, 1); !on) return on;
  if (auto set = setIntOption(socket, IPPROTO_TCP, idleOption, static_cast<int>(idle.count()));
      !set) {
    return set;
  }
  return setIntOption(socket, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(interval.count()));
}

common::result<void> ignorePortUnreachable(nativeSocket) { return {}; }

}  // namespace tamrinet::usernet::host
