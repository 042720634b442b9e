// Everything server mode needs once the command line, the environment and the token files have
// been read and checked.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>

#include "tunnel/packet_policy.hpp"

namespace tamrinet::gateway {

struct serverSettings {
  std::string backend;
  std::string tapName;
  std::string legacyToken;
  bool allowQuery = false;
  std::string adminToken;
  std::chrono::nanoseconds defaultTTL{0};
  std::chrono::nanoseconds maxTTL{0};
  tunnel::packetPolicy policy;
  std::uint64_t maxSessionBytes = 0;
  std::set<std::string> allowOrigins;

  std::string listen;
  std::string tlsCert;
  std::string tlsKey;
};

}  // namespace tamrinet::gateway
