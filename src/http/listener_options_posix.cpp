#include "http/listener_options.hpp"

namespace tamrinet::http {

// SO_REUSEADDR on POSIX only allows binding over connections in TIME_WAIT.
void setListenerAddressUse(boost::asio::ip::tcp::acceptor& acceptor) {
  boost::system::error_code ignored;
  acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ignored);
}

}  // namespace tamrinet::http
