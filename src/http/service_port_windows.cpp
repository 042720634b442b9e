#include <winsock2.h>

#include <cstdint>

#include "http/service_port.hpp"

namespace tamrinet::http {

namespace {

// Winsock must be started before its database calls; each call holds its own reference.
class winsockUse {
 public:
  winsockUse() {
    WSADATA data;
    started_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~winsockUse() {
    if (started_) ::WSACleanup();
  }
  winsockUse(const winsockUse&) = delete;
  winsockUse& operator=(const winsockUse&) = delete;

 private:
  bool started_ = false;
};

}  // namespace

std::optional<unsigned short> tcpServicePort(const std::string& name) {
  winsockUse winsock;
  // getservbyname's result lives in storage of the calling thread, read before any other call.
  const servent* found = ::getservbyname(name.c_str(), "tcp");
  if (found == nullptr) return std::nullopt;
  return static_cast<unsigned short>(::ntohs(static_cast<std::uint16_t>(found->s_port)));
}

}  // namespace tamrinet::http
