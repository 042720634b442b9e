// The listen address of the server: "host:port" as a TCP listener takes it. An empty host means
// every interface (IPv6 and IPv4 together where the system allows); an IPv6 host is written in
// brackets; a host name is resolved and its first IPv4 address preferred; an empty port picks a
// free one. Error texts are those the system prints ("listen tcp: address x: missing port in
// address", "listen tcp 127.0.0.1:80: bind: permission denied").
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tamrinet::http {

struct hostPort {
  std::string host;
  std::string port;
};

// Splits at the last colon; brackets are required around a host that holds colons.
common::result<hostPort> splitHostPort(std::string_view address);

// The endpoint to listen on; an empty host gives the IPv6 any-address when `dualStack` is set,
// otherwise the IPv4 one.
common::result<boost::asio::ip::tcp::endpoint> resolveListenEndpoint(std::string_view address,
                                                                     bool dualStack);

// Whether an IPv6 socket can be opened here.
bool ipv6Available();

// Opens, binds and starts listening.
common::result<void> openListener(boost::asio::ip::tcp::acceptor& acceptor,
                                  const boost::asio::ip::tcp::endpoint& endpoint,
                                  bool anyHost);

}  // namespace tamrinet::http
