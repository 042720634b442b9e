// The host's own system resolver, for the virtual network's DNS server. Blocking: run it on the
// blocking pool, never on an I/O thread.
#pragma once

#include "usernet/stack/dns_types.hpp"

namespace tamrinet::usernet::host {

stack::dnsLookupResult resolveWithSystem(const stack::dnsLookup& lookup);

}  // namespace tamrinet::usernet::host
