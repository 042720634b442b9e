#include "usernet/stack/dns_server.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "wire/dns.hpp"

namespace tamrinet::usernet::stack {
namespace {

using bytes = std::vector<std::uint8_t>;
namespace w = wire;
namespace f = wire::dnsFlag;

w::dnsName name(std::string_view text) { return w::dnsName::fromText(text).value(); }

w::dnsResourceRecord optRecord(std::uint16_t size) {
  return {w::dnsName{}, w::dnsRecordType::OPT, size, 0, w::dnsRawData{}};
}

w::dnsResourceRecord filler(std::uint16_t type = 99, std::size_t rdataSize = 4) {
  return {name("filler.test"), type, w::dnsClass::internet, 0, w::dnsRawData{bytes(rdataSize, 7)}};
}

struct querySpec {
  std::uint16_t id = 0x1234;
  std::uint16_t flags = f::recursionDesired;
  std::vector<w::dnsQuestion> questions = {{name("Host.Test"), dnsType::A, w::dnsClass::internet}};
  std::vector<w::dnsResourceRecord> answers;
  std::vector<w::dnsResourceRecord> authorities;
  std::vector<w::dnsResourceRecord> additional;
};

bytes query(const querySpec& q) {
  w::dnsWriter writer(false);
  writer.header({q.id, q.flags, static_cast<std::uint16_t>(q.questions.size()),
                 static_cast<std::uint16_t>(q.answers.size()),
                 static_cast<std::uint16_t>(q.authorities.size()),
                 static_cast<std::uint16_t>(q.additional.size())});
  for (const auto& question : q.questions) writer.question(question);
  for (const auto* section : {&q.answers, &q.authorities, &q.additional}) {
    for (const auto& r : *section) EXPECT_TRUE(writer.record(r));
  }
  return std::move(writer).take();
}

bytes queryFor(std::uint16_t type, std::uint16_t flags = f::recursionDesired) {
  querySpec q;
  q.flags = flags;
  q.questions[0].type = type;
  return query(q);
}

struct response {
  w::dnsHeader header;
  std::vector<w::dnsQuestion> questions;
  std::vector<w::dnsResourceRecord> answers;
  std::size_t size = 0;
};

// Reads every section; a response that does not read back whole fails the test.
response parse(const bytes& m) {
  response r;
  r.size = m.size();
  auto header = w::dnsHeader::parse(m);
  if (!header) {
    ADD_FAILURE() << "no header";
    return r;
  }
  r.header = *header;
  std::size_t at = w::dnsHeaderSize;
  for (int i = 0; i < header->questionCount; ++i) {
    auto q = w::readDnsQuestion(m, at);
    if (!q) {
      ADD_FAILURE() << "question " << i;
      return r;
    }
    r.questions.push_back(*q);
  }
  for (int i = 0; i < header->answerCount; ++i) {
    auto a = w::readDnsRecord(m, at);
    if (!a) {
      ADD_FAILURE() << "answer " << i;
      return r;
    }
    r.answers.push_back(*a);
  }
  EXPECT_EQ(header->authorityCount, 0);
  EXPECT_EQ(header->additionalCount, 0) << "never an OPT record of our own";
  EXPECT_EQ(at, m.size());
  return r;
}

response answer(const bytes& queryBytes, const dnsLookupResult& result,
                dnsTransport transport = dnsTransport::udp) {
  const auto outcome = acceptDnsQuery(queryBytes, transport);
  EXPECT_TRUE(outcome.lookup);
  EXPECT_FALSE(outcome.response);
  return parse(answerDnsQuery(outcome.pending, result));
}

dnsLookupResult addresses(int count) {
  dnsLookupResult result;
  for (int i = 0; i < count; ++i) {
    result.records.push_back(
        {dnsType::A, common::ipv4Address(10, 0, static_cast<std::uint8_t>(i >> 8),
                                         static_cast<std::uint8_t>(i))});
  }
  return result;
}

TEST(DnsServer, AcceptanceRules) {
  enum class expect { ignored, lookup, noError, formatError, notImplemented };
  querySpec isResponse;
  isResponse.flags |= f::response;
  querySpec noQuestion;
  noQuestion.questions.clear();
  querySpec twoQuestions;
  twoQuestions.questions.push_back({name("second.test"), dnsType::A, w::dnsClass::internet});
  querySpec twoAnswers;
  twoAnswers.answers = {filler(), filler()};
  querySpec twoAuthorities;
  twoAuthorities.authorities = {filler(), filler()};
  querySpec threeAdditional;
  threeAdditional.additional = {optRecord(1232), filler(), filler()};
  querySpec fullSections;
  fullSections.answers = {filler()};
  fullSections.authorities = {filler()};
  fullSections.additional = {optRecord(1232), filler()};
  querySpec twoOpts;
  twoOpts.additional = {optRecord(1232), optRecord(4096)};
  querySpec notify;
  notify.flags = w::dnsOpcode::notify << f::opcodeShift;
  notify.questions[0].type = dnsType::SOA;
  bytes cutQuestion = query({});
  cutQuestion.resize(cutQuestion.size() - 1);
  bytes missingAdditional = query({});
  missingAdditional[11] = 1;

  struct acceptanceCase {
    const char* what;
    bytes message;
    expect result;
  };
  const acceptanceCase cases[] = {
      {"response flag", query(isResponse), expect::ignored},
      {"11 bytes", bytes(11, 0), expect::ignored},
      {"IQUERY", queryFor(dnsType::A, 1 << f::opcodeShift), expect::notImplemented},
      {"STATUS", queryFor(dnsType::A, 2 << f::opcodeShift), expect::notImplemented},
      {"UPDATE", queryFor(dnsType::A, 5 << f::opcodeShift), expect::notImplemented},
      {"no question", query(noQuestion), expect::formatError},
      {"two questions", query(twoQuestions), expect::formatError},
      {"two answer records", query(twoAnswers), expect::formatError},
      {"two authority records", query(twoAuthorities), expect::formatError},
      {"three additional records", query(threeAdditional), expect::formatError},
      {"one, one and two records", query(fullSections), expect::lookup},
      {"two OPT records", query(twoOpts), expect::formatError},
      {"question cut short", cutQuestion, expect::formatError},
      {"additional record missing", missingAdditional, expect::formatError},
      {"NOTIFY", query(notify), expect::noError},
  };
  for (const acceptanceCase& c : cases) {
    SCOPED_TRACE(c.what);
    const auto outcome = acceptDnsQuery(c.message, dnsTransport::udp);
    EXPECT_EQ(outcome.lookup.has_value(), c.result == expect::lookup);
    if (c.result == expect::ignored || c.result == expect::lookup) {
      EXPECT_FALSE(outcome.response);
      continue;
    }
    ASSERT_TRUE(outcome.response);
    const response r = parse(*outcome.response);
    const std::uint16_t rcode = c.result == expect::noError       ? w::dnsRcode::noError
                                : c.result == expect::formatError ? w::dnsRcode::formatError
                                                                  : w::dnsRcode::notImplemented;
    EXPECT_EQ(r.header.rcode(), rcode);
    EXPECT_EQ(r.header.opcode(), (c.message[2] >> 3) & 0xF) << "opcode copied";
    EXPECT_EQ(r.header.id, 0x1234);
    EXPECT_TRUE(r.answers.empty());
  }
}

TEST(DnsServer, RefusalsCarryTheFirstQuestionWhenThereIsOne) {
  querySpec two;
  two.questions.push_back({name("second.test"), dnsType::MX, w::dnsClass::internet});
  const auto formErr = parse(*acceptDnsQuery(query(two), dnsTransport::udp).response);
  ASSERT_EQ(formErr.questions.size(), 1u);
  EXPECT_EQ(formErr.questions[0].name, name("Host.Test"));

  querySpec none;
  none.questions.clear();
  EXPECT_TRUE(parse(*acceptDnsQuery(query(none), dnsTransport::udp).response).questions.empty());

  const auto notImp =
      parse(*acceptDnsQuery(queryFor(dnsType::A, 2 << f::opcodeShift), dnsTransport::udp).response);
  ASSERT_EQ(notImp.questions.size(), 1u);
  EXPECT_EQ(notImp.questions[0].type, dnsType::A);
}

TEST(DnsServer, HeaderFlagsOfTheResponse) {
  // Every flag a query can carry: only RD and CD come back, with RA added.
  const std::uint16_t all = f::authoritative | f::truncated | f::recursionDesired |
                            f::recursionAvailable | 0x0040 | f::authenticData |
                            f::checkingDisabled;
  querySpec q;
  q.id = 0xBEEF;
  q.flags = all;
  q.questions[0].type = dnsType::AAAA;
  const auto immediate = parse(*acceptDnsQuery(query(q), dnsTransport::udp).response);
  EXPECT_EQ(immediate.header.id, 0xBEEF);
  EXPECT_EQ(immediate.header.flags, f::response | f::recursionDesired | f::recursionAvailable |
                                        f::checkingDisabled);

  q.questions[0].type = dnsType::A;
  const auto looked = answer(query(q), addresses(1));
  EXPECT_EQ(looked.header.flags, f::response | f::recursionDesired | f::recursionAvailable |
                                     f::checkingDisabled);

  const auto plain = answer(queryFor(dnsType::A, 0), addresses(1));
  EXPECT_EQ(plain.header.flags, f::response | f::recursionAvailable);

  // NOTIFY: opcode kept, RD and CD not copied.
  q.flags = (w::dnsOpcode::notify << f::opcodeShift) | all;
  q.questions[0].type = dnsType::SOA;
  const auto notify = parse(*acceptDnsQuery(query(q), dnsTransport::udp).response);
  EXPECT_EQ(notify.header.flags,
            f::response | (w::dnsOpcode::notify << f::opcodeShift) | f::recursionAvailable);
}

TEST(DnsServer, OnlySixTypesAreLookedUp) {
  for (std::uint16_t type : {dnsType::A, dnsType::NS, dnsType::CNAME, dnsType::MX, dnsType::TXT,
                             dnsType::SRV}) {
    const auto outcome = acceptDnsQuery(queryFor(type), dnsTransport::tcp);
    ASSERT_TRUE(outcome.lookup) << type;
    EXPECT_EQ(outcome.lookup->name, "Host.Test");
    EXPECT_EQ(outcome.lookup->type, type);
    EXPECT_FALSE(outcome.response);
  }
  for (std::uint16_t type : {dnsType::AAAA, dnsType::PTR, dnsType::SOA, std::uint16_t{255},
                             std::uint16_t{99}}) {
    const auto outcome = acceptDnsQuery(queryFor(type), dnsTransport::udp);
    EXPECT_FALSE(outcome.lookup) << type;
    ASSERT_TRUE(outcome.response) << type;
    const response r = parse(*outcome.response);
    EXPECT_EQ(r.header.rcode(), w::dnsRcode::noError);
    EXPECT_TRUE(r.answers.empty());
    ASSERT_EQ(r.questions.size(), 1u);
    EXPECT_EQ(r.questions[0].type, type);
  }
}

TEST(DnsServer, LookupNameKeepsEscapes) {
  querySpec q;
  q.questions[0].name = w::dnsName::fromLabels({"a.b", std::string("\0", 1), "test"}).value();
  const auto outcome = acceptDnsQuery(query(q), dnsTransport::udp);
  ASSERT_TRUE(outcome.lookup);
  EXPECT_EQ(outcome.lookup->name, "a\\.b.\\000.test");
}

TEST(DnsServer, FailedLookupIsNameErrorWithoutAnswers) {
  dnsLookupResult failed = addresses(3);
  failed.failed = true;
  const auto r = answer(queryFor(dnsType::MX), failed);
  EXPECT_EQ(r.header.rcode(), w::dnsRcode::nameError);
  EXPECT_TRUE(r.answers.empty());
  ASSERT_EQ(r.questions.size(), 1u);
  EXPECT_EQ(r.questions[0].type, dnsType::MX);
}

TEST(DnsServer, AnswersOfEveryTypeAreClassInWithTtlZero) {
  struct typeCase {
    std::uint16_t type;
    dnsRecord record;
    w::dnsRecordData expected;
  };
  const std::string text600(600, 'x');
  const typeCase cases[] = {
      {dnsType::A, {dnsType::A, common::ipv4Address(198, 51, 100, 7)},
       w::dnsAData{{198, 51, 100, 7}}},
      {dnsType::NS, {dnsType::NS, std::string("ns1.test")}, w::dnsNameData{name("ns1.test")}},
      {dnsType::CNAME, {dnsType::CNAME, std::string("real.test")},
       w::dnsNameData{name("real.test")}},
      {dnsType::MX, {dnsType::MX, dnsMx{10, "mail.test"}}, w::dnsMxData{10, name("mail.test")}},
      {dnsType::SRV, {dnsType::SRV, dnsSrv{1, 2, 443, "srv.test"}},
       w::dnsSrvData{1, 2, 443, name("srv.test")}},
      {dnsType::TXT, {dnsType::TXT, dnsTxt{{text600, ""}}},
       w::dnsTxtData{{std::string(255, 'x'), std::string(255, 'x'), std::string(90, 'x'), ""}}},
      {dnsType::TXT, {dnsType::TXT, dnsTxt{{}}}, w::dnsTxtData{{""}}},
  };
  for (const typeCase& c : cases) {
    SCOPED_TRACE(c.type);
    const auto r = answer(queryFor(c.type), dnsLookupResult{false, {c.record}}, dnsTransport::tcp);
    EXPECT_EQ(r.header.rcode(), w::dnsRcode::noError);
    ASSERT_EQ(r.answers.size(), 1u);
    EXPECT_EQ(r.answers[0].name, name("Host.Test")) << "owner is the question as asked";
    EXPECT_EQ(r.answers[0].type, c.type);
    EXPECT_EQ(r.answers[0].rclass, w::dnsClass::internet);
    EXPECT_EQ(r.answers[0].ttl, 0u);
    EXPECT_EQ(r.answers[0].data, c.expected);
  }
}

TEST(DnsServer, RecordsThatCannotBeEncodedAreLeftOut) {
  dnsLookupResult result;
  result.records = {{dnsType::CNAME, std::string("bad..name")},
                    {dnsType::MX, common::ipv4Address(1, 2, 3, 4)},
                    {dnsType::MX, dnsMx{5, "good.test"}}};
  const auto r = answer(queryFor(dnsType::MX), result);
  ASSERT_EQ(r.answers.size(), 1u);
  EXPECT_EQ(r.answers[0].data, w::dnsRecordData(w::dnsMxData{5, name("good.test")}));
  EXPECT_FALSE(r.header.flags & f::truncated);
}

// The question "a-rather-long-host-name.example.test" takes 38 + 4 bytes; an A record 52 bytes
// uncompressed and 16 compressed.
bytes longNameQuery(std::optional<std::uint16_t> ednsSize = std::nullopt) {
  querySpec q;
  q.questions[0].name = name("a-rather-long-host-name.example.test");
  if (ednsSize) q.additional = {optRecord(*ednsSize)};
  return query(q);
}

TEST(DnsServer, ResponsesThatFitAreNotCompressed) {
  const auto r = answer(longNameQuery(), addresses(2));
  EXPECT_EQ(r.size, 12u + 42 + 2 * 52);
  EXPECT_EQ(r.answers.size(), 2u);
}

TEST(DnsServer, SizeLimitCompressesThenDropsFromTheEnd) {
  struct sizeCase {
    const char* what;
    bytes query;
    dnsTransport transport;
    int records;
    std::size_t limit;
    int expectedAnswers;
    bool truncated;
  };
  const sizeCase cases[] = {
      {"compression alone fits 512", longNameQuery(), dnsTransport::udp, 20, 512, 20, false},
      {"over UDP 512", longNameQuery(), dnsTransport::udp, 40, 512, 28, true},
      {"EDNS0 1232 over UDP", longNameQuery(1232), dnsTransport::udp, 40, 1232, 40, false},
      {"EDNS0 1232 over UDP, cut", longNameQuery(1232), dnsTransport::udp, 100, 1232, 73, true},
      {"EDNS0 below 512", longNameQuery(100), dnsTransport::udp, 40, 512, 28, true},
      {"EDNS0 600 over TCP", longNameQuery(600), dnsTransport::tcp, 40, 600, 34, true},
      {"TCP", longNameQuery(), dnsTransport::tcp, 2000, 65535, 2000, false},
      {"TCP at 65535", longNameQuery(), dnsTransport::tcp, 5000, 65535, 4092, true},
  };
  for (const sizeCase& c : cases) {
    SCOPED_TRACE(c.what);
    const dnsLookupResult all = addresses(c.records);
    const auto r = answer(c.query, all, c.transport);
    EXPECT_LE(r.size, c.limit);
    EXPECT_EQ(static_cast<int>(r.answers.size()), c.expectedAnswers);
    EXPECT_EQ((r.header.flags & f::truncated) != 0, c.truncated);
    // What is kept is the head of the list, in order.
    for (std::size_t i = 0; i < r.answers.size(); ++i) {
      const auto ip = std::get<common::ipv4Address>(all.records[i].data);
      ASSERT_EQ(r.answers[i].data, w::dnsRecordData(w::dnsAData{ip.bytes()})) << i;
    }
  }
}

TEST(DnsServer, UdpQueriesAreCutAt512Bytes) {
  querySpec big;
  big.additional = {filler(99, 480)};
  const bytes message = query(big);
  ASSERT_GT(message.size(), 512u);

  const auto overUdp = acceptDnsQuery(message, dnsTransport::udp);
  EXPECT_FALSE(overUdp.lookup);
  ASSERT_TRUE(overUdp.response);
  EXPECT_EQ(parse(*overUdp.response).header.rcode(), w::dnsRcode::formatError);

  EXPECT_TRUE(acceptDnsQuery(message, dnsTransport::tcp).lookup);

  // A query that ends at 512 bytes exactly is whole.
  querySpec exact;
  exact.additional = {filler(99, 512 - (message.size() - 480))};
  const bytes fits = query(exact);
  ASSERT_EQ(fits.size(), 512u);
  EXPECT_TRUE(acceptDnsQuery(fits, dnsTransport::udp).lookup);
}

}  // namespace
}  // namespace tamrinet::usernet::stack
