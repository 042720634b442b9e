// Theory of operation: acceptDnsQuery judges a query in the order a server must (RFC 1035
// section 4.1.1): a message that is itself a response is dropped; an operation we do not serve
// gets "not implemented"; a query whose sections are not one question with at most one answer,
// one authority and two additional records gets "format error", as does one whose records do
// not parse. Only then is the question's type looked at: the six types the system resolver can
// answer go to a lookup, every other type is answered at once with no records.
//
// Size: a response is first built without compression. If that exceeds the limit of its query
// (512 bytes over UDP, 65535 over TCP, or the EDNS0 size of RFC 6891 section 6.2.5, never below
// 512), it is rebuilt compressed, one record at a time, stopping before the first record that
// would not fit; TC then says that records were left out (RFC 2181 section 9).
#include "usernet/stack/dns_server.hpp"

#include <algorithm>

#include "wire/dns.hpp"

namespace tamrinet::usernet::stack {
namespace {

namespace flag = wire::dnsFlag;

constexpr std::size_t udpMessageLimit = 512;    // RFC 1035 section 4.2.1
constexpr std::size_t tcpMessageLimit = 65535;  // RFC 1035 section 4.2.2, the length prefix
constexpr std::uint16_t maxAnswerRecords = 1;
constexpr std::uint16_t maxAuthorityRecords = 1;
constexpr std::uint16_t maxAdditionalRecords = 2;  // room for an OPT and a TSIG record

std::uint16_t responseFlags(std::uint16_t queryFlags, std::uint16_t rcode) {
  std::uint16_t flags = flag::response | (queryFlags & flag::opcodeMask) |
                        flag::recursionAvailable | rcode;
  const std::uint16_t opcode = (queryFlags & flag::opcodeMask) >> flag::opcodeShift;
  if (opcode == wire::dnsOpcode::query) {
    flags |= queryFlags & (flag::recursionDesired | flag::checkingDisabled);
  }
  return flags;
}

bool needsLookup(std::uint16_t type) {
  switch (type) {
    case dnsType::A:
    case dnsType::NS:
    case dnsType::CNAME:
    case dnsType::MX:
    case dnsType::TXT:
    case dnsType::SRV:
      return true;
    default:
      return false;
  }
}

std::vector<std::uint8_t> refusal(const wire::dnsHeader& query,
                                  const std::optional<wire::dnsQuestion>& question,
                                  std::uint16_t rcode) {
  wire::dnsWriter writer(false);
  wire::dnsHeader header;
  header.id = query.id;
  header.flags = responseFlags(query.flags, rcode);
  header.questionCount = question ? 1 : 0;
  writer.header(header);
  if (question) writer.question(*question);
  return std::move(writer).take();
}

// Splits a text into character-strings; an empty text still gives one (empty) string, since a
// TXT record holds at least one (RFC 1035 section 3.3.14).
std::vector<std::string> characterStrings(const std::string& text) {
  std::vector<std::string> strings;
  for (std::size_t at = 0; at < text.size(); at += wire::dnsMaxCharacterString) {
    strings.push_back(text.substr(at, wire::dnsMaxCharacterString));
  }
  if (strings.empty()) strings.emplace_back();
  return strings;
}

// The record's data on the wire, or nullopt when the data does not fit the type or holds a name
// that is not a valid domain name.
std::optional<wire::dnsRecordData> toWire(const dnsRecord& record) {
  auto nameOf = [](const std::string& text) { return wire::dnsName::fromText(text); };
  switch (record.type) {
    case dnsType::A:
      if (const auto* a = std::get_if<common::ipv4Address>(&record.data)) {
        return wire::dnsAData{a->bytes()};
      }
      return std::nullopt;
    case dnsType::NS:
    case dnsType::CNAME:
      if (const auto* host = std::get_if<std::string>(&record.data)) {
        if (auto name = nameOf(*host)) return wire::dnsNameData{std::move(*name)};
      }
      return std::nullopt;
    case dnsType::MX:
      if (const auto* mx = std::get_if<dnsMx>(&record.data)) {
        if (auto name = nameOf(mx->host)) return wire::dnsMxData{mx->preference, std::move(*name)};
      }
      return std::nullopt;
    case dnsType::TXT:
      if (const auto* txt = std::get_if<dnsTxt>(&record.data)) {
        wire::dnsTxtData data;
        for (const std::string& text : txt->texts) {
          for (std::string& s : characterStrings(text)) data.strings.push_back(std::move(s));
        }
        if (data.strings.empty()) data.strings.emplace_back();
        return data;
      }
      return std::nullopt;
    case dnsType::SRV:
      if (const auto* srv = std::get_if<dnsSrv>(&record.data)) {
        if (auto name = nameOf(srv->target)) {
          return wire::dnsSrvData{srv->priority, srv->weight, srv->port, std::move(*name)};
        }
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

struct writtenResponse {
  std::uint16_t answers = 0;
  bool dropped = false;  // an answer did not fit the limit; it and all after it were left out
};

// Writes header, question and the answers in order until one does not fit. An answer that
// cannot be encoded at all (RDATA over 65535 bytes) is skipped.
writtenResponse writeResponse(wire::dnsWriter& writer, const wire::dnsHeader& header,
                              const wire::dnsQuestion& question,
                              const std::vector<wire::dnsResourceRecord>& answers,
                              std::size_t limit) {
  writer.header(header);
  writer.question(question);
  writtenResponse out;
  for (const wire::dnsResourceRecord& answer : answers) {
    const std::size_t before = writer.size();
    if (!writer.record(answer)) continue;
    if (writer.size() > limit || out.answers == 0xFFFF) {
      writer.truncate(before);
      out.dropped = true;
      break;
    }
    ++out.answers;
  }
  writer.patch16(wire::dnsHeaderOffset::answerCount, out.answers);
  return out;
}

}  // namespace

dnsQueryOutcome acceptDnsQuery(std::span<const std::uint8_t> message, dnsTransport transport) {
  dnsQueryOutcome outcome;
  if (transport == dnsTransport::udp && message.size() > udpMessageLimit) {
    message = message.first(udpMessageLimit);
  }
  const auto header = wire::dnsHeader::parse(message);
  if (!header || (header->flags & flag::response) != 0) return outcome;

  std::size_t offset = wire::dnsHeaderSize;
  std::optional<wire::dnsQuestion> question;
  if (header->questionCount > 0) {
    if (auto read = wire::readDnsQuestion(message, offset)) question = std::move(*read);
  }

  const std::uint16_t opcode = header->opcode();
  if (opcode != wire::dnsOpcode::query && opcode != wire::dnsOpcode::notify) {
    outcome.response = refusal(*header, question, wire::dnsRcode::notImplemented);
    return outcome;
  }
  auto formatError = [&] {
    outcome.response = refusal(*header, question, wire::dnsRcode::formatError);
    return outcome;
  };
  if (header->questionCount != 1 || header->answerCount > maxAnswerRecords ||
      header->authorityCount > maxAuthorityRecords ||
      header->additionalCount > maxAdditionalRecords || !question) {
    return formatError();
  }
  for (int i = 0; i < header->answerCount + header->authorityCount; ++i) {
    if (!wire::readDnsRecord(message, offset)) return formatError();
  }
  std::optional<wire::dnsEdns> edns;
  for (int i = 0; i < header->additionalCount; ++i) {
    const auto record = wire::readDnsRecord(message, offset);
    if (!record) return formatError();
    if (auto opt = wire::ednsOf(*record)) {
      if (edns) return formatError();  // at most one OPT (RFC 6891 section 6.1.1)
      edns = opt;
    }
  }

  pendingDnsQuery& pending = outcome.pending;
  pending.id = header->id;
  pending.flags = header->flags;
  wire::dnsWriter questionWriter(false);
  questionWriter.question(*question);
  pending.question = std::move(questionWriter).take();
  pending.name = question->name.toText();
  pending.type = question->type;
  pending.sizeLimit = transport == dnsTransport::udp ? udpMessageLimit : tcpMessageLimit;
  if (edns) pending.sizeLimit = std::max<std::size_t>(udpMessageLimit, edns->udpPayloadSize);

  if (needsLookup(pending.type)) {
    outcome.lookup = dnsLookup{pending.name, pending.type};
  } else {
    outcome.response = answerDnsQuery(pending, dnsLookupResult{});
  }
  return outcome;
}

std::vector<std::uint8_t> answerDnsQuery(const pendingDnsQuery& query,
                                         const dnsLookupResult& result) {
  std::size_t offset = 0;
  const auto question = wire::readDnsQuestion(query.question, offset);
  if (!question) return {};

  std::vector<wire::dnsResourceRecord> answers;
  if (!result.failed) {
    for (const dnsRecord& record : result.records) {
      auto data = toWire(record);
      if (!data) continue;
      answers.push_back({question->name, record.type, wire::dnsClass::internet, 0, std::move(*data)});
    }
  }

  wire::dnsHeader header;
  header.id = query.id;
  header.flags = responseFlags(query.flags, result.failed ? wire::dnsRcode::nameError
                                                          : wire::dnsRcode::noError);
  header.questionCount = 1;
  const std::size_t limit = std::min(query.sizeLimit, tcpMessageLimit);

  wire::dnsWriter plain(false);
  if (!writeResponse(plain, header, *question, answers, limit).dropped) {
    return std::move(plain).take();
  }
  wire::dnsWriter compressed(true);
  if (writeResponse(compressed, header, *question, answers, limit).dropped) {
    compressed.patch16(wire::dnsHeaderOffset::flags, header.flags | flag::truncated);
  }
  return std::move(compressed).take();
}

}  // namespace tamrinet::usernet::stack
