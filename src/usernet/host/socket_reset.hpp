// Ending a TCP socket with a reset rather than a FIN: a zero linger time makes close() send one
// (RFC 9293 section 3.10.4, ABORT), so that the peer learns at once that the stream was cut.
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace tamrinet::usernet::host {

inline void resetAndClose(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  if (socket.is_open()) socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

}  // namespace tamrinet::usernet::host
