#include <arpa/inet.h>
#include <netdb.h>

#include <cstdint>

#include "http/service_port.hpp"

namespace tamrinet::http {

std::optional<unsigned short> tcpServicePort(const std::string& name) {
  servent entry{};
  servent* found = nullptr;
  char scratch[1024];
  if (getservbyname_r(name.c_str(), "tcp", &entry, scratch, sizeof scratch, &found) != 0 ||
      found == nullptr) {
    return std::nullopt;
  }
  return static_cast<unsigned short>(ntohs(static_cast<uint16_t>(found->s_port)));
}

}  // namespace tamrinet::http
