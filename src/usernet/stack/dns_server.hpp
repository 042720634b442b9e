// The DNS server of the virtual network (port 53 of 10.77.0.1). A query is first judged on its
// own (acceptDnsQuery): it is ignored, answered at once, or needs a lookup by the host's system
// resolver, after which answerDnsQuery builds the response.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "usernet/stack/dns_types.hpp"

namespace tamrinet::usernet::stack {

enum class dnsTransport { udp, tcp };

// What the response needs of its query once the lookup is back.
struct pendingDnsQuery {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;                   // the query's flags word
  std::vector<std::uint8_t> question;        // the first question, as on the wire
  std::string name;                          // the question's name as text
  std::uint16_t type = 0;
  std::size_t sizeLimit = 512;               // the response size limit for this query
};

struct dnsQueryOutcome {
  std::optional<std::vector<std::uint8_t>> response;  // answer at once
  std::optional<dnsLookup> lookup;                    // or resolve this first
  pendingDnsQuery pending;                            // with lookup: input to answerDnsQuery
};

// message: the whole query, without the two-byte length prefix of TCP (over UDP the server reads
// at most 512 bytes; longer ones are cut here). Neither response nor lookup set: the message is ignored.
dnsQueryOutcome acceptDnsQuery(std::span<const std::uint8_t> message, dnsTransport transport);

std::vector<std::uint8_t> answerDnsQuery(const pendingDnsQuery& query,
                                         const dnsLookupResult& result);

}  // namespace tamrinet::usernet::stack
