// The system resolver's records that exist only in DNS (NS, CNAME, MX, TXT, SRV), asked of the
// host's DNS servers. One file per platform: dns_records_posix.cpp (res_nquery),
// dns_records_windows.cpp (DnsQuery). Blocking.
#pragma once

#include "usernet/stack/dns_types.hpp"

namespace tamrinet::usernet::host {

// The records of lookup.type for lookup.name; failed when the name does not exist, the query
// failed, or the answer holds none of them. A CNAME lookup answers the end of the alias chain,
// or the name itself when it exists and has no alias.
stack::dnsLookupResult resolveRecords(const stack::dnsLookup& lookup);

}  // namespace tamrinet::usernet::host
