// The hosts file (/etc/hosts) as the system resolver reads it, for IPv4 questions: each line an
// address, then its names; "#" starts a comment; names match in any letter case. A name may
// appear on several lines, and all of its IPv4 addresses count, in the order of the file. A name
// listed only with IPv6 addresses exists without an IPv4 one (no A records, not a name error).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/ipv4_address.hpp"

namespace tamrinet::usernet::host {

class hostsFile {
 public:
  static hostsFile parse(std::string_view text);

  // The name's IPv4 addresses (possibly none, when it is listed with IPv6 ones only), or nothing
  // when the file does not list it.
  std::optional<std::vector<common::ipv4Address>> find(std::string_view name) const;

 private:
  std::unordered_map<std::string, std::vector<common::ipv4Address>> names_;  // lower case
};

}  // namespace tamrinet::usernet::host
