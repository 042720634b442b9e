// DNS over TCP on port 53 of the gateway (RFC 1035 section 4.2.2, RFC 7766): queries with a
// two-byte length prefix, read from the connection's in-order bytes and answered on it in the
// order their answers arrive. The first query must come within 2 s of the handshake and each
// further one within 8 s of the one before; a connection takes at most 128. After that, or
// once the guest ends its side, our FIN follows the last answer.
#include "usernet/stack/tcp_stack.hpp"
#include "wire/bytes.hpp"
#include "wire/dns.hpp"

namespace tamrinet::usernet::stack {
namespace {

constexpr std::chrono::seconds nextDnsQueryTimeout{8};

}  // namespace


void tcpStack::takeDnsBytes(tcpConnection& c, instant now) {
  dnsTcpSession& s = *c.dns;
  constexpr std::size_t prefix = wire::dnsTcpLengthSize;
  // Whole queries are taken out of the receive ring while lookups are few; the rest wait in
  // the ring, whose window then closes on a guest that floods queries. A query's bytes stay
  // there until all of it is in, held to the network's buffer budget like any other.
  while (!s.full && s.lookups < dnsTcpSession::maxLookups && c.rcvBuffer.size() >= prefix) {
    std::uint8_t head[prefix];
    c.rcvBuffer.copyOut(0, head);
    const std::size_t length = wire::readU16(head, 0);
    if (c.rcvBuffer.size() < prefix + length) break;
    dnsQuery_.resize(length);
    c.rcvBuffer.copyOut(prefix, dnsQuery_);
    c.rcvBuffer.consume(prefix + length);
    onDnsQuery(c, dnsQuery_, now);
  }
  // After the last query taken: read, ignored.
  if (s.full) c.rcvBuffer.consume(c.rcvBuffer.size());
  c.windowUpdate = true;
}

void tcpStack::onDnsQuery(tcpConnection& c, std::span<const std::uint8_t> message,
                          instant now) {
  dnsTcpSession& s = *c.dns;
  if (s.queries >= dnsTcpSession::maxQueries) {
    ++counters_.dnsTcpOverLimit;
    s.full = true;
    maybeEndDns(c);
    return;
  }
  ++s.queries;
  ++counters_.dnsTcpQueries;
  s.deadline = now + nextDnsQueryTimeout;
  dnsQueryOutcome outcome = acceptDnsQuery(message, dnsTransport::tcp);
  if (outcome.response) {
    queueDnsResponse(c, *outcome.response);
  } else if (outcome.lookup) {
    if (links_.startDnsLookup(c.id, c.key, std::move(outcome), now)) {
      ++s.lookups;
    } else {
      ++counters_.dnsTcpResponseDropped;  // the network's lookup table is full
    }
  }
  if (s.queries == dnsTcpSession::maxQueries) {
    s.full = true;
    maybeEndDns(c);
  }
}

void tcpStack::onDnsAnswer(tcpConnectionId id, std::span<const std::uint8_t> response,
                           instant now) {
  tcpConnection* c = lookup(id);
  if (!c || !c->dns) return;
  if (c->dns->lookups > 0) --c->dns->lookups;
  queueDnsResponse(*c, response);
  takeDnsBytes(*c, now);  // queries held back for the lookup bound
  maybeEndDns(*c);
}

void tcpStack::onDnsLookupLost(tcpConnectionId id, instant now) {
  tcpConnection* c = lookup(id);
  if (!c || !c->dns) return;
  if (c->dns->lookups > 0) --c->dns->lookups;
  takeDnsBytes(*c, now);
  maybeEndDns(*c);
}

void tcpStack::queueDnsResponse(tcpConnection& c, std::span<const std::uint8_t> response) {
  if (c.hostEnded || c.sndBuffer.storable() < response.size() + wire::dnsTcpLengthSize ||
      response.size() > 0xFFFF) {
    ++counters_.dnsTcpResponseDropped;
    return;
  }
  std::uint8_t prefix[wire::dnsTcpLengthSize];
  wire::writeU16(prefix, 0, static_cast<std::uint16_t>(response.size()));
  c.sndBuffer.append(prefix);
  c.sndBuffer.append(response);
  markDirty(c);
}

void tcpStack::maybeEndDns(tcpConnection& c) {
  // The connection ends once no further query is taken (or the guest ended its side) and
  // every answer is queued: our FIN follows them.
  // With the guest's FIN in, every query before it has been read once nothing is held back.
  const bool allRead = c.rcvBuffer.size() == 0 && c.dns->lookups == 0;
  if ((c.dns->full || (c.finReceived && allRead)) && c.dns->lookups == 0 && !c.hostEnded) {
    c.hostEnded = true;
    markDirty(c);
  }
}

}  // namespace tamrinet::usernet::stack
