#include "wire/dns.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "why_refused.hpp"

namespace tamrinet::wire {
namespace {

using bytes = std::vector<std::uint8_t>;

// A message of twelve header bytes followed by the given bytes.
bytes afterHeader(const bytes& body) {
  bytes m(dnsHeaderSize, 0);
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

void appendLabel(bytes& out, const std::string& label) {
  out.push_back(static_cast<std::uint8_t>(label.size()));
  out.insert(out.end(), label.begin(), label.end());
}

dnsName name(std::string_view text) { return dnsName::fromText(text).value(); }

std::optional<std::string> readNameText(const bytes& m, std::size_t at, std::size_t* end = nullptr) {
  auto n = readDnsName(m, at);
  if (!n) return std::nullopt;
  if (end) *end = at;
  return n->toText();
}

TEST(DnsName, CompressionPointersLeadBackwardOnly) {
  // 12: "example.com"; 25: "www" + pointer to 12; 31: end of message.
  bytes body;
  appendLabel(body, "example");
  appendLabel(body, "com");
  body.push_back(0);
  appendLabel(body, "www");
  body.push_back(0xC0);
  body.push_back(12);
  const bytes m = afterHeader(body);
  std::size_t end = 0;
  EXPECT_EQ(readNameText(m, 12, &end), "example.com");
  EXPECT_EQ(end, 25u);
  EXPECT_EQ(readNameText(m, 25, &end), "www.example.com");
  EXPECT_EQ(end, 31u) << "offset moves past the pointer, not past the name it leads to";

  // 12: "a" + pointer to 16; 16: "b" + pointer to 12: a loop whichever end it is entered from.
  const bytes loop = afterHeader({1, 'a', 0xC0, 16, 1, 'b', 0xC0, 12});
  EXPECT_FALSE(readNameText(loop, 12)) << "forward pointer";
  EXPECT_FALSE(readNameText(loop, 16)) << "second jump does not lead below the first";

  const std::pair<const char*, bytes> refused[] = {
      {"pointer to itself", afterHeader({0xC0, 12})},
      {"pointer past the end", afterHeader({0xC0, 0xFF})},
      {"pointer cut after its first byte", afterHeader({0xC0})},
      {"pointer into a later name", afterHeader({0xC0, 14, 1, 'x', 0})},
      {"label past the end", afterHeader({5, 'a', 'b'})},
      {"no final zero", afterHeader({1, 'a'})},
      {"label type 0x40", afterHeader({0x41, 'a', 0})},
      {"label type 0x80", afterHeader({0x81, 'a', 0})},
  };
  for (const auto& [what, message] : refused) EXPECT_FALSE(readNameText(message, 12)) << what;
}

TEST(DnsName, LengthLimitsHoldAcrossPointers) {
  const std::string label63(63, 'x');
  // 1 + 3 * 64 + 62 = 255 wire bytes: the longest name.
  bytes longest;
  for (int i = 0; i < 3; ++i) appendLabel(longest, label63);
  appendLabel(longest, std::string(61, 'y'));
  longest.push_back(0);
  EXPECT_TRUE(readNameText(afterHeader(longest), 12));

  bytes tooLong;
  for (int i = 0; i < 3; ++i) appendLabel(tooLong, label63);
  appendLabel(tooLong, std::string(62, 'y'));
  tooLong.push_back(0);
  EXPECT_FALSE(readNameText(afterHeader(tooLong), 12));

  // 12: a 193-byte name; then a 62-byte label pointing to it: 256 bytes in all.
  bytes joined;
  for (int i = 0; i < 3; ++i) appendLabel(joined, label63);
  joined.push_back(0);
  const std::size_t second = dnsHeaderSize + joined.size();
  appendLabel(joined, std::string(61, 'z'));
  joined.push_back(0xC0);
  joined.push_back(12);
  const bytes m = afterHeader(joined);
  EXPECT_TRUE(readNameText(m, second)) << "255 bytes once expanded";
  joined[193] = 62;  // one more letter makes 256
  joined.insert(joined.begin() + 194, 'z');
  EXPECT_FALSE(readNameText(afterHeader(joined), second));
}

TEST(DnsMessage, ReadersSayWhyTheyRefuseAndLeaveTheOffset) {
  EXPECT_EQ(whyRefused(dnsHeader::parse(bytes(11, 0))), malformed::truncated);

  bytes tooLong;
  for (int i = 0; i < 4; ++i) appendLabel(tooLong, std::string(63, 'x'));
  tooLong.push_back(0);
  enum reader { nameReader, questionReader, recordReader };
  const struct {
    const char* name;
    reader read;
    bytes body;  // after the header
    malformed reason;
  } cases[] = {
      {"pointer to itself", nameReader, {0xC0, 12}, malformed::badPointer},
      {"forward pointer", nameReader, {0xC0, 14, 1, 'x', 0}, malformed::badPointer},
      {"label past the end", nameReader, {5, 'a', 'b'}, malformed::truncated},
      {"label type 0x40", nameReader, {0x41, 'a', 0}, malformed::unsupported},
      {"name of 257 bytes", nameReader, tooLong, malformed::badLength},
      {"question without its class", questionReader, {1, 'a', 0, 0, 1, 0}, malformed::truncated},
      {"question with a looping name", questionReader, {0xC0, 12, 0, 1, 0, 1},
       malformed::badPointer},
      {"record cut in its fixed part", recordReader, {0, 0, 1, 0, 1, 0, 0, 0}, malformed::truncated},
      {"RDATA past the end", recordReader, {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 5, 1, 2, 3, 4},
       malformed::badLength},
      {"A of three bytes", recordReader, {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 3, 1, 2, 3},
       malformed::badLength},
      {"CNAME with a forward pointer", recordReader,
       {0, 0, 5, 0, 1, 0, 0, 0, 0, 0, 2, 0xC0, 30}, malformed::badPointer},
  };
  for (const auto& c : cases) {
    const bytes m = afterHeader(c.body);
    std::size_t at = dnsHeaderSize;
    std::optional<malformed> reason;
    switch (c.read) {
      case nameReader: reason = whyRefused(readDnsName(m, at)); break;
      case questionReader: reason = whyRefused(readDnsQuestion(m, at)); break;
      case recordReader: reason = whyRefused(readDnsRecord(m, at)); break;
    }
    EXPECT_EQ(reason, c.reason) << c.name;
    EXPECT_EQ(at, dnsHeaderSize) << c.name;
  }
}

TEST(DnsName, TextFormEscapesAndRoundTrips) {
  struct textCase {
    std::vector<std::string> labels;
    std::string text;
  };
  const textCase cases[] = {
      {{"www", "Example", "com"}, "www.Example.com"},
      {{"a.b", "c"}, "a\\.b.c"},
      {{"back\\slash"}, "back\\\\slash"},
      {{"sp ace", std::string("\x00\xFF", 2)}, "sp\\032ace.\\000\\255"},
      {{"_sip", "_tcp", "x-y"}, "_sip._tcp.x-y"},
      {{}, ""},
  };
  for (const textCase& c : cases) {
    const auto n = dnsName::fromLabels(c.labels);
    ASSERT_TRUE(n) << c.text;
    EXPECT_EQ(n->toText(), c.text);
    EXPECT_EQ(dnsName::fromText(c.text), n) << c.text;
  }
  EXPECT_EQ(dnsName::fromText("example.com."), dnsName::fromText("example.com"));
  EXPECT_EQ(dnsName::fromText("."), dnsName{});
  EXPECT_EQ(dnsName::fromText("\\a\\bc"), dnsName::fromText("abc"));

  const std::string refused[] = {"a..b", ".a", "a.\\", "\\256", "\\25", "\\2x5",
                                 std::string(64, 'x'), "example.com.."};
  for (const std::string& text : refused) EXPECT_FALSE(dnsName::fromText(text)) << text;
  std::string long255;
  for (int i = 0; i < 3; ++i) long255 += std::string(63, 'x') + ".";
  EXPECT_TRUE(dnsName::fromText(long255 + std::string(61, 'y')));
  EXPECT_FALSE(dnsName::fromText(long255 + std::string(62, 'y')));
}

TEST(DnsName, CaseIsIgnoredOnlyForAsciiLetters) {
  EXPECT_TRUE(name("WWW.Example.COM").equalsIgnoringCase(name("www.example.com")));
  EXPECT_FALSE(name("www.example.com").equalsIgnoringCase(name("www.example")));
  EXPECT_FALSE(name("a\\[").equalsIgnoringCase(name("a{")));
}

std::vector<dnsResourceRecord> everyKindOfRecord() {
  const dnsName owner = name("host.example.test");
  return {
      {owner, dnsRecordType::A, dnsClass::internet, 0, dnsAData{{198, 51, 100, 1}}},
      {owner, dnsRecordType::NS, dnsClass::internet, 1, dnsNameData{name("ns1.example.test")}},
      {owner, dnsRecordType::CNAME, dnsClass::internet, 2, dnsNameData{name("other.example.test")}},
      {owner, dnsRecordType::MX, dnsClass::internet, 3, dnsMxData{10, name("mail.example.test")}},
      {owner, dnsRecordType::TXT, dnsClass::internet, 4, dnsTxtData{{"v=1", "", std::string(255, 't')}}},
      {owner, dnsRecordType::SRV, dnsClass::internet, 5,
       dnsSrvData{1, 2, 5060, name("sip.example.test")}},
      {owner, 99, 3, 0xFFFFFFFF, dnsRawData{{1, 2, 3}}},
  };
}

bytes writeAll(bool compress, const std::vector<dnsResourceRecord>& records) {
  dnsWriter w(compress);
  dnsHeader h;
  h.id = 7;
  h.flags = dnsFlag::response;
  h.questionCount = 1;
  h.answerCount = static_cast<std::uint16_t>(records.size());
  w.header(h);
  w.question({name("host.example.test"), dnsRecordType::A, dnsClass::internet});
  for (const auto& r : records) EXPECT_TRUE(w.record(r));
  return std::move(w).take();
}

std::vector<dnsResourceRecord> readAll(const bytes& m) {
  std::size_t at = dnsHeaderSize;
  auto header = dnsHeader::parse(m);
  EXPECT_TRUE(header);
  EXPECT_TRUE(readDnsQuestion(m, at));
  std::vector<dnsResourceRecord> records;
  for (int i = 0; i < header->answerCount; ++i) {
    auto r = readDnsRecord(m, at);
    if (!r) {
      ADD_FAILURE() << "record " << i << " does not read back";
      break;
    }
    records.push_back(*r);
  }
  EXPECT_EQ(at, m.size());
  return records;
}

TEST(DnsRecords, EveryTypeRoundTripsWithAndWithoutCompression) {
  const auto records = everyKindOfRecord();
  const bytes plain = writeAll(false, records);
  const bytes packed = writeAll(true, records);
  EXPECT_EQ(readAll(plain), records);
  EXPECT_EQ(readAll(packed), records);
  EXPECT_LT(packed.size(), plain.size());
  EXPECT_EQ(std::count(plain.begin(), plain.end(), 0xC0), 0);

  // The SRV target is written whole even though "example.test" was written before.
  bytes target;
  appendLabel(target, "sip");
  appendLabel(target, "example");
  appendLabel(target, "test");
  target.push_back(0);
  EXPECT_NE(std::search(packed.begin(), packed.end(), target.begin(), target.end()), packed.end());
}

TEST(DnsRecords, MalformedRdataIsRefused) {
  auto withRecord = [](std::uint16_t type, const bytes& rdata, int lengthDelta = 0) {
    bytes m(dnsHeaderSize, 0);
    m.insert(m.end(), {0, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
                       0, 1, 0, 0, 0, 0});
    const auto length = static_cast<std::uint16_t>(static_cast<int>(rdata.size()) + lengthDelta);
    m.push_back(static_cast<std::uint8_t>(length >> 8));
    m.push_back(static_cast<std::uint8_t>(length));
    m.insert(m.end(), rdata.begin(), rdata.end());
    return m;
  };
  auto reads = [](const bytes& m) {
    std::size_t at = dnsHeaderSize;
    return static_cast<bool>(readDnsRecord(m, at));
  };
  EXPECT_TRUE(reads(withRecord(dnsRecordType::A, {1, 2, 3, 4})));
  EXPECT_TRUE(reads(withRecord(dnsRecordType::TXT, {2, 'h', 'i', 0})));
  EXPECT_TRUE(reads(withRecord(dnsRecordType::MX, {0, 5, 1, 'm', 0})));

  EXPECT_FALSE(reads(withRecord(dnsRecordType::A, {1, 2, 3})));
  EXPECT_FALSE(reads(withRecord(dnsRecordType::A, {1, 2, 3, 4}, 1))) << "RDATA past the end";
  EXPECT_FALSE(reads(withRecord(dnsRecordType::TXT, {3, 'h', 'i'})));
  EXPECT_FALSE(reads(withRecord(dnsRecordType::MX, {0, 5, 1, 'm', 0, 0}))) << "name short";
  EXPECT_FALSE(reads(withRecord(dnsRecordType::MX, {0, 5})));
  EXPECT_FALSE(reads(withRecord(dnsRecordType::CNAME, {3, 'a', 'b', 'c', 0}, -1)))
      << "name runs past the RDATA";
  EXPECT_FALSE(reads(withRecord(dnsRecordType::SRV, {0, 1, 0, 2, 0, 3})));
}

TEST(DnsRecords, WriterRefusesDataThatDoesNotFitTheType) {
  const dnsName owner = name("x.test");
  dnsWriter w(true);
  w.header({});
  const std::size_t start = w.size();
  EXPECT_FALSE(w.record({owner, dnsRecordType::A, dnsClass::internet, 0, dnsNameData{owner}}));
  EXPECT_FALSE(w.record({owner, dnsRecordType::A, dnsClass::internet, 0, dnsRawData{{1, 2, 3, 4}}}));
  EXPECT_FALSE(w.record({owner, 99, dnsClass::internet, 0, dnsAData{}}));
  EXPECT_FALSE(w.record(
      {owner, dnsRecordType::TXT, dnsClass::internet, 0, dnsTxtData{{std::string(256, 'a')}}}));
  // RDATA of 65536 bytes.
  EXPECT_FALSE(w.record({owner, 99, dnsClass::internet, 0, dnsRawData{bytes(65536, 0)}}));
  EXPECT_EQ(w.size(), start);
}

TEST(DnsRecords, TruncatedWriterNeverPointsIntoWhatWasCut) {
  dnsWriter w(true);
  dnsHeader h;
  h.answerCount = 1;
  w.header(h);
  const std::size_t cut = w.size();
  w.record({name("gone.example.test"), dnsRecordType::A, dnsClass::internet, 0, dnsAData{}});
  w.truncate(cut);
  w.record({name("kept.example.test"), dnsRecordType::A, dnsClass::internet, 0, dnsAData{}});
  const bytes m = std::move(w).take();
  std::size_t at = dnsHeaderSize;
  auto r = readDnsRecord(m, at);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, name("kept.example.test"));
}

TEST(DnsRecords, OptRecordGivesTheEdnsFields) {
  const dnsResourceRecord opt{dnsName{}, dnsRecordType::OPT, 1232, 0x01008000, dnsRawData{}};
  const auto edns = ednsOf(opt);
  ASSERT_TRUE(edns);
  EXPECT_EQ(edns->udpPayloadSize, 1232);
  EXPECT_EQ(edns->extendedRcode, 1);
  EXPECT_EQ(edns->version, 0);
  EXPECT_EQ(edns->flags, 0x8000);
  EXPECT_FALSE(ednsOf({dnsName{}, dnsRecordType::A, 1232, 0, dnsAData{}}));
}

}  // namespace
}  // namespace tamrinet::wire
