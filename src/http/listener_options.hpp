// How a listening socket shares its address. One file per platform: listener_options_posix.cpp,
// listener_options_windows.cpp.
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace tamrinet::http {

// Lets a restarted server bind its port while connections of the previous one linger, and
// never lets two listeners share a port. Best effort: a failure leaves the system's default.
void setListenerAddressUse(boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace tamrinet::http
