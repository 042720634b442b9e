// The program's options, with their defaults. The command-line parser fills them; the
// environment supplies the defaults of token and adminToken.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tamrinet::cli {

struct options {
  std::string backend = "userspace";
  bool nativeMessaging = false;
  std::string listen = "127.0.0.1:8086";
  std::string tap = "tamritap0";
  std::string token;       // default from TAMRINET_TOKEN
  std::string adminToken;  // default from TAMRINET_ADMIN_TOKEN
  std::string adminTokenFile;
  std::string tokenFile;
  bool prepareAdapter = false;
  std::string allowOrigin;
  std::string tlsCert;
  std::string tlsKey;
  bool allowQueryToken = false;
  std::chrono::nanoseconds sessionTTL = std::chrono::minutes(15);
  std::chrono::nanoseconds maxSessionTTL = std::chrono::hours(1);
  std::string guestNetwork = "10.77.0.0/24";
  bool allowPrivateEgress = false;
  std::uint64_t maxSessionBytes = std::uint64_t{1} << 30;
};

}  // namespace tamrinet::cli
