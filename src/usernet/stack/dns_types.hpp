// What the DNS server asks the host resolver, and what comes back.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "common/ipv4_address.hpp"
#include "wire/dns.hpp"

namespace tamrinet::usernet::stack {

namespace dnsType = wire::dnsRecordType;

// A question the host must answer with its system resolver. name is the question name as text
// without the final dot (for example "example.test").
struct dnsLookup {
  std::string name;
  std::uint16_t type = dnsType::A;
};

struct dnsMx {
  std::uint16_t preference = 0;
  std::string host;
};

struct dnsSrv {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  std::string target;
};

struct dnsTxt {
  std::vector<std::string> texts;  // whole texts; the server splits them into 255-byte strings
};

// One answer record. The owner name is the question's name; class IN and TTL 0 are added by the
// server. A: address; NS and CNAME: a host name.
struct dnsRecord {
  std::uint16_t type = dnsType::A;
  std::variant<common::ipv4Address, std::string, dnsMx, dnsTxt, dnsSrv> data;
};

struct dnsLookupResult {
  bool failed = false;  // any failure of the lookup: the answer is "name error"
  std::vector<dnsRecord> records;
};

}  // namespace tamrinet::usernet::stack
