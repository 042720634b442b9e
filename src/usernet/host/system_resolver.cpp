// Theory of operation: A questions go through getaddrinfo for IPv4 only, so that the host's whole
// name service (hosts file, DNS, anything else it is set up with) answers them, and a name that
// exists without an IPv4 address has no A records but no name error either. The other types
// exist only in DNS: they go through the platform's DNS query call (dns_records.hpp). A numeric
// address is its own answer, an IPv6 one an existing name without A records. Nothing here
// caches; nothing here throws.
#include "usernet/host/system_resolver.hpp"

// Asio's socket header brings getaddrinfo and its types on both platforms (and makes sure
// Winsock is started on Windows).
#include <boost/asio/detail/socket_types.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "usernet/host/dns_records.hpp"

namespace tamrinet::usernet::host {
namespace {

namespace dt = stack::dnsType;

stack::dnsLookupResult failedLookup() { return stack::dnsLookupResult{true, {}}; }

stack::dnsLookupResult resolveAddresses(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  addrinfo* list = nullptr;
  const int status = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
#ifdef EAI_NODATA
  if (status == EAI_NODATA) return {};  // the name exists, without an IPv4 address
#endif
  if (status != 0) return failedLookup();
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, &::freeaddrinfo);

  stack::dnsLookupResult result;
  std::vector<common::ipv4Address> seen;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || entry->ai_addrlen < sizeof(sockaddr_in)) continue;
    sockaddr_in address;
    std::memcpy(&address, entry->ai_addr, sizeof address);
    const common::ipv4Address ip(ntohl(address.sin_addr.s_addr));
    if (std::find(seen.begin(), seen.end(), ip) != seen.end()) continue;
    seen.push_back(ip);
    result.records.push_back({dt::A, ip});
  }
  return result;
}

bool isIpv6Literal(const std::string& name) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address_v6(name, ec);
  return !ec;
}

}  // namespace

std::optional<stack::dnsLookupResult> answerWithoutLookup(const stack::dnsLookup& lookup) {
  // The question named the root, which has none of these records to give.
  if (lookup.name.empty()) return failedLookup();
  switch (lookup.type) {
    case dt::A:
      if (auto v4 = common::ipv4Address::parse(lookup.name)) {
        return stack::dnsLookupResult{false, {{dt::A, *v4}}};
      }
      if (isIpv6Literal(lookup.name)) return stack::dnsLookupResult{};
      return std::nullopt;
    case dt::NS:
    case dt::CNAME:
    case dt::MX:
    case dt::TXT:
    case dt::SRV:
      return std::nullopt;
    default:
      return failedLookup();
  }
}

stack::dnsLookupResult resolveWithSystem(const stack::dnsLookup& lookup) {
  if (auto settled = answerWithoutLookup(lookup)) return std::move(*settled);
  switch (lookup.type) {
    case dt::A:
      return resolveAddresses(lookup.name);
    case dt::NS:
    case dt::CNAME:
    case dt::MX:
    case dt::TXT:
    case dt::SRV:
      return resolveRecords(lookup);
    default:
      return failedLookup();
  }
}

}  // namespace tamrinet::usernet::host
