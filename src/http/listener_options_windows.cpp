#include <winsock2.h>

#include <boost/asio/detail/socket_option.hpp>

#include "http/listener_options.hpp"

namespace tamrinet::http {

// Windows binds over TIME_WAIT connections by default, and its SO_REUSEADDR would let a second
// listener take a port in use; SO_EXCLUSIVEADDRUSE refuses that.
void setListenerAddressUse(boost::asio::ip::tcp::acceptor& acceptor) {
  using exclusiveAddressUse = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  boost::system::error_code ignored;
  acceptor.set_option(exclusiveAddressUse(true), ignored);
}

}  // namespace tamrinet::http
