// The host's own system resolver, for the virtual network's DNS server.
//
// answerWithoutLookup settles the questions that need no resolver at all (the root, a numeric
// address, a type the server does not look up). resolveWithSystem is the blocking resolver: run
// it on the blocking pool, never on an I/O thread. A questions normally go to addressLookup,
// which asks without blocking; resolveWithSystem serves them only where that cannot be had.
#pragma once

#include <optional>

#include "usernet/stack/dns_types.hpp"

namespace tamrinet::usernet::host {

std::optional<stack::dnsLookupResult> answerWithoutLookup(const stack::dnsLookup& lookup);

stack::dnsLookupResult resolveWithSystem(const stack::dnsLookup& lookup);

}  // namespace tamrinet::usernet::host
