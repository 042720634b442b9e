// DNS queries of the guest that wait for the host's system resolver, by lookupId.
//
// An entry is added when acceptDnsQuery asks for a lookup and the host is asked to resolve; it
// is taken when the answer comes back, or dropped at its deadline when the resolver never
// answers (the guest's own resolver retries long before). A query beyond maxPending is dropped
// at once, so a guest flooding queries cannot grow the table or the host's resolver queue.
//
// Every entry has the same timeout and time never goes back, so the order of arrival is the
// order of deadlines: byDeadline_ keeps it, and expiry and nextDeadline() look at its front only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <functional>
#include <map>
#include <optional>

#include "common/ipv4_address.hpp"
#include "usernet/stack/dns_server.hpp"
#include "usernet/stack/flow_types.hpp"
#include "usernet/stack/instant.hpp"

namespace tamrinet::usernet::stack {

// Where the response goes: the guest's UDP endpoint or TCP connection that sent the query.
struct dnsReplyTarget {
  common::ipv4Address guestAddress;
  std::uint16_t guestPort = 0;
  std::optional<tcpConnectionId> tcp;  // over TCP: the guest's connection, not a datagram
};

class dnsLookupTable {
 public:
  // The host resolves on a small thread pool; more lookups than this at once is a flood.
  static constexpr std::size_t maxPending = 64;
  // Longer than any system resolver takes with its own retries (resolv.conf: 5 s x 2 x 3).
  static constexpr std::chrono::seconds timeout{30};

  struct pending {
    pendingDnsQuery query;
    dnsReplyTarget target;
    instant deadline{};
  };

  // The id to resolve under, or nothing when the table is full.
  std::optional<lookupId> add(pendingDnsQuery query, dnsReplyTarget target, instant now);
  std::optional<pending> take(lookupId id);
  // Drops entries past their deadline; returns how many.
  // onExpired sees each entry dropped.
  std::size_t expire(instant now, const std::function<void(const pending&)>& onExpired = {});
  std::optional<instant> nextDeadline() const;
  std::size_t size() const { return pending_.size(); }

 private:
  struct entry {
    pending p;
    std::list<lookupId>::iterator order;  // its place in byDeadline_
  };

  std::map<lookupId, entry> pending_;
  std::list<lookupId> byDeadline_;  // earliest first
  std::uint32_t lastId_ = 0;
};

}  // namespace tamrinet::usernet::stack
