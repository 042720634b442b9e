// The host's resolver asked for a name's IPv4 addresses without a thread waiting per lookup:
// on Linux the hosts file, then DNS through c-ares over the system's resolver configuration
// (resolv.conf: servers, search list, time-outs), asking for A records only; on Windows
// GetAddrInfoExW with a completion routine, for AF_INET only.
//
// Outcomes, as the DNS server needs them: addresses; the name exists without an IPv4 address
// (not failed, no records); or failed, for every other reason.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <string>

#include "usernet/stack/dns_types.hpp"

namespace tamrinet::usernet::host {

class addressLookup {
 public:
  // Called exactly once per lookup, on any thread, possibly before lookup() returns.
  using completion = std::function<void(stack::dnsLookupResult)>;
  // lookup() and the destructor are called on the executor the lookup was made with.

  // Destroyed on its executor (or when nothing runs it any more): every lookup still under way
  // completes as failed on the way.
  virtual ~addressLookup() = default;
  virtual void lookup(const std::string& name, completion done) = 0;
};

// The platform's, working on `executor` (a strand: the network's own); nothing when it cannot
// be set up (the blocking resolver serves then).
std::unique_ptr<addressLookup> makeSystemAddressLookup(boost::asio::any_io_executor executor);

}  // namespace tamrinet::usernet::host
