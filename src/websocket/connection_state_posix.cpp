#include "websocket/connection_state.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace tamrinet::websocket {

bool connectionWasReset(nativeSocket socket) {
#if defined(TCP_INFO) && defined(__linux__)
  // A FIN from the peer leaves the connection in CLOSE_WAIT; only a reset (or an abort) has
  // closed it while we still hold it open.
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
  return info.tcpi_state == TCP_CLOSE;
#else
  (void)socket;
  return false;
#endif
}

}  // namespace tamrinet::websocket
