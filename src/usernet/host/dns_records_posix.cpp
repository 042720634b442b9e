// NS, CNAME, MX, TXT and SRV records from DNS through res_nquery, with a resolver state of its
// own for each call (the process-wide _res is neither thread-safe nor ours to change); the answer
// is read with our own DNS parser.
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "usernet/host/dns_records.hpp"
#include "wire/dns.hpp"

namespace tamrinet::usernet::host {
namespace {

namespace dt = stack::dnsType;

constexpr std::size_t maxAnswerSize = 65535;  // largest DNS message (RFC 1035 section 4.2.2)

stack::dnsLookupResult failure() { return stack::dnsLookupResult{true, {}}; }

// A resolver state for one call: res_ninit reads the host's configuration, res_nclose releases
// the sockets and memory it took.
class resolverState {
 public:
  resolverState() {
    std::memset(&state_, 0, sizeof state_);
    ready_ = ::res_ninit(&state_) == 0;
  }
  ~resolverState() {
    if (ready_) ::res_nclose(&state_);
  }
  resolverState(const resolverState&) = delete;
  resolverState& operator=(const resolverState&) = delete;

  bool ready() const { return ready_; }
  res_state get() { return &state_; }

 private:
  struct __res_state state_;
  bool ready_ = false;
};

struct queryAnswer {
  std::vector<std::uint8_t> message;  // empty when the query failed
  int hostError = 0;                  // h_errno of a failed query (NO_DATA: the name exists)
};

queryAnswer queryDns(const std::string& name, std::uint16_t type) {
  queryAnswer answer;
  resolverState state;
  if (!state.ready()) {
    answer.hostError = NO_RECOVERY;
    return answer;
  }
  answer.message.resize(maxAnswerSize);
  const int length = ::res_nquery(state.get(), name.c_str(), ns_c_in, type,
                                  answer.message.data(), static_cast<int>(answer.message.size()));
  if (length < 0) {
    answer.hostError = state.get()->res_h_errno;
    answer.message.clear();
    return answer;
  }
  answer.message.resize(std::min<std::size_t>(static_cast<std::size_t>(length), maxAnswerSize));
  return answer;
}

// The answer section, or nullopt when the message does not parse.
std::optional<std::vector<wire::dnsResourceRecord>> answerRecords(
    std::span<const std::uint8_t> message) {
  const auto header = wire::dnsHeader::parse(message);
  if (!header) return std::nullopt;
  std::size_t offset = wire::dnsHeaderSize;
  for (int i = 0; i < header->questionCount; ++i) {
    if (!wire::readDnsQuestion(message, offset)) return std::nullopt;
  }
  std::vector<wire::dnsResourceRecord> records;
  for (int i = 0; i < header->answerCount; ++i) {
    auto record = wire::readDnsRecord(message, offset);
    if (!record) return std::nullopt;
    records.push_back(std::move(*record));
  }
  return records;
}

// The end of the alias chain that starts at name, as far as the answer shows it.
std::string canonicalName(const std::string& name,
                          const std::vector<wire::dnsResourceRecord>& records) {
  auto current = wire::dnsName::fromText(name);
  if (!current) return name;
  bool moved = false;
  // Each step uses one record, so a chain that loops ends after records.size() steps.
  for (std::size_t step = 0; step < records.size(); ++step) {
    auto next = std::find_if(records.begin(), records.end(), [&](const auto& r) {
      return r.type == dt::CNAME && r.name.equalsIgnoringCase(*current);
    });
    if (next == records.end()) break;
    current = std::get<wire::dnsNameData>(next->data).name;
    moved = true;
  }
  return moved ? current->toText() : name;
}

std::optional<stack::dnsRecord> fromWire(const wire::dnsResourceRecord& r) {
  if (const auto* n = std::get_if<wire::dnsNameData>(&r.data)) {
    return stack::dnsRecord{r.type, n->name.toText()};
  }
  if (const auto* mx = std::get_if<wire::dnsMxData>(&r.data)) {
    return stack::dnsRecord{r.type, stack::dnsMx{mx->preference, mx->exchange.toText()}};
  }
  if (const auto* srv = std::get_if<wire::dnsSrvData>(&r.data)) {
    return stack::dnsRecord{
        r.type, stack::dnsSrv{srv->priority, srv->weight, srv->port, srv->target.toText()}};
  }
  if (const auto* txt = std::get_if<wire::dnsTxtData>(&r.data)) {
    std::string text;
    for (const std::string& s : txt->strings) text += s;
    return stack::dnsRecord{r.type, stack::dnsTxt{{std::move(text)}}};
  }
  return std::nullopt;
}

}  // namespace

stack::dnsLookupResult resolveRecords(const stack::dnsLookup& lookup) {
  const queryAnswer answer = queryDns(lookup.name, lookup.type);
  if (answer.message.empty()) {
    // The name exists but has no alias: it is its own canonical name.
    if (lookup.type == dt::CNAME && answer.hostError == NO_DATA) {
      return stack::dnsLookupResult{false, {{dt::CNAME, lookup.name}}};
    }
    return failure();
  }
  const auto records = answerRecords(answer.message);
  if (!records) return failure();
  if (lookup.type == dt::CNAME) {
    return stack::dnsLookupResult{false, {{dt::CNAME, canonicalName(lookup.name, *records)}}};
  }
  stack::dnsLookupResult result;
  for (const wire::dnsResourceRecord& r : *records) {
    if (r.type != lookup.type) continue;
    if (auto record = fromWire(r)) result.records.push_back(std::move(*record));
  }
  // An answer that only holds aliases has none of the records asked for: the lookup failed.
  if (result.records.empty()) return failure();
  return result;
}

}  // namespace tamrinet::usernet::host
