// DNS over TCP on port 53 of the gateway: served by the stack itself, length-prefixed messages
// answered through the host's resolver, a deadline for each next query and a bound on queries.
#include "tcp_fixture.hpp"

namespace tamrinet::usernet::stack {
namespace {

using testsupport::tcpFlags::fin;

constexpr std::uint16_t typeA = 1;
constexpr std::uint16_t typeAaaa = 28;

bytes lengthPrefixed(const bytes& message) {
  bytes out{static_cast<std::uint8_t>(message.size() >> 8),
            static_cast<std::uint8_t>(message.size())};
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

struct dnsReply {
  std::uint16_t id = 0;
  bool response = false;
  std::uint8_t rcode = 0;
  std::uint16_t answers = 0;
  bytes message;
};

// The length-prefixed messages of a stream; a cut-off tail fails the test.
std::vector<dnsReply> repliesIn(const bytes& stream) {
  std::vector<dnsReply> out;
  std::size_t at = 0;
  while (at + 2 <= stream.size()) {
    const std::size_t length = std::size_t{stream[at]} << 8 | stream[at + 1];
    if (at + 2 + length > stream.size() || length < 12) break;
    dnsReply r;
    r.message.assign(stream.begin() + at + 2, stream.begin() + at + 2 + length);
    r.id = static_cast<std::uint16_t>(r.message[0] << 8 | r.message[1]);
    r.response = (r.message[2] & 0x80) != 0;
    r.rcode = r.message[3] & 0x0F;
    r.answers = static_cast<std::uint16_t>(r.message[6] << 8 | r.message[7]);
    out.push_back(std::move(r));
    at += 2 + length;
  }
  EXPECT_EQ(at, stream.size()) << "a whole number of messages";
  return out;
}

class tcpDnsTest : public tcpTest {
 protected:
  // An established connection to 10.77.0.1:53; no host socket is involved.
  guestEnd dnsConnection(std::uint16_t port = 40000) {
    guestEnd g = sendSyn({}, port, gatewayAddress, 53);
    takeSynAck(g);
    acknowledge(g, g.received);
    EXPECT_TRUE(segmentsToGuest().empty());
    return g;
  }

  // The guest reads what the gateway sent until nothing more comes.
  std::vector<dnsReply> guestReads(guestEnd& g) { return repliesIn(guestReceives(g, 1 << 20)); }

  void answerLookup(std::size_t index, ipv4Address address) {
    dnsLookupResult result;
    result.records.push_back(dnsRecord{typeA, address});
    network.onResolved(host.lookups.at(index).id, result, now);
  }
};

TEST_F(tcpDnsTest, queriesAreAnsweredThroughTheResolverOnTheSameConnection) {
  guestEnd g = dnsConnection();
  EXPECT_TRUE(host.connects.empty());
  EXPECT_TRUE(host.sockets.empty());

  // Two queries in one segment, a third cut across two segments.
  bytes first = lengthPrefixed(dnsQuery(0x1111, "one.test", typeA));
  const bytes second = lengthPrefixed(dnsQuery(0x2222, "two.test", typeA));
  const bytes third = lengthPrefixed(dnsQuery(0x3333, "three.test", typeA));
  first.insert(first.end(), second.begin(), second.end());
  sendData(g, first);
  sendData(g, bytes(third.begin(), third.begin() + 1));
  sendData(g, bytes(third.begin() + 1, third.end()));
  EXPECT_TRUE(guestReads(g).empty()) << "nothing before the resolver answers";
  ASSERT_EQ(host.lookups.size(), 3u);
  EXPECT_EQ(host.lookups[0].lookup.name, "one.test");
  EXPECT_EQ(host.lookups[2].lookup.name, "three.test");
  EXPECT_EQ(host.lookups[2].lookup.type, typeA);

  // Answers go out in the order the resolver gives them.
  answerLookup(1, ipv4Address(192, 0, 2, 2));
  answerLookup(0, ipv4Address(192, 0, 2, 1));
  answerLookup(2, ipv4Address(192, 0, 2, 3));
  auto replies = guestReads(g);
  ASSERT_EQ(replies.size(), 3u);
  const std::uint16_t ids[] = {0x2222, 0x1111, 0x3333};
  const std::uint8_t last[] = {2, 1, 3};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(replies[i].id, ids[i]);
    EXPECT_TRUE(replies[i].response);
    EXPECT_EQ(replies[i].rcode, 0);
    ASSERT_EQ(replies[i].answers, 1u);
    EXPECT_EQ(replies[i].message.back(), last[i]) << "the address ends the answer";
  }
  EXPECT_FALSE(g.finReceived);
}

TEST_F(tcpDnsTest, aaaaQueriesAreAnsweredAtOnce) {
  guestEnd g = dnsConnection();
  sendData(g, lengthPrefixed(dnsQuery(0x4444, "six.test", typeAaaa)));
  auto replies = guestReads(g);
  EXPECT_TRUE(host.lookups.empty());
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].id, 0x4444);
  EXPECT_TRUE(replies[0].response);
  EXPECT_EQ(replies[0].answers, 0u);
}

// The connection ends (our FIN) when the next query is late: 2 s for the first, 8 s after
// each one.
TEST_F(tcpDnsTest, anIdleConnectionIsEndedByTheGateway) {
  struct idleCase {
    const char* name;
    int queries;
    std::chrono::milliseconds idle;
  };
  const idleCase cases[] = {
      {"no query at all", 0, 2000ms},
      {"after one query", 1, 8000ms},
      {"after three queries", 3, 8000ms},
  };
  std::uint16_t port = 40000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    guestEnd g = dnsConnection(++port);
    for (int i = 0; i < c.queries; ++i) {
      advance(1500ms);  // each query well within its deadline
      sendData(g, lengthPrefixed(dnsQuery(static_cast<std::uint16_t>(i), "x.test", typeAaaa)));
      EXPECT_EQ(guestReads(g).size(), 1u);
    }
    advance(c.idle - 1ms);
    EXPECT_TRUE(takeSegments().empty());
    advance(1ms);
    auto segments = takeSegments();
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_TRUE(segments[0].has(fin));
    EXPECT_EQ(network.counters().dnsTcpIdleClosed, static_cast<std::uint64_t>(&c - cases + 1));
    acknowledge(g, segments[0].sequence + 1);  // the guest closes too
    sendFin(g);
    segmentsToGuest();
  }
}

TEST_F(tcpDnsTest, aConnectionTakesAtMost128Queries) {
  guestEnd g = dnsConnection();
  bytes stream;
  for (int i = 0; i < 129; ++i) {
    sendData(g, lengthPrefixed(dnsQuery(static_cast<std::uint16_t>(i), "x.test", typeAaaa)));
    const bytes more = guestReceives(g, 1 << 20);
    stream.insert(stream.end(), more.begin(), more.end());
  }
  auto replies = repliesIn(stream);
  ASSERT_EQ(replies.size(), 128u);
  EXPECT_EQ(replies.back().id, 127);
  EXPECT_TRUE(g.finReceived) << "the last answer is followed by our FIN";
  EXPECT_EQ(network.counters().dnsTcpQueries, 128u);
}

// The guest ends its side with a lookup still out: the answer comes, then our FIN.
TEST_F(tcpDnsTest, theGuestsFinWaitsForOutstandingAnswers) {
  guestEnd g = dnsConnection();
  sendData(g, lengthPrefixed(dnsQuery(0x5555, "late.test", typeA)));
  sendFin(g);
  auto segments = segmentsToGuest();
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].acknowledgment, g.nextSeq);
  EXPECT_FALSE(segments[0].has(fin)) << "an answer is still due";
  advance(5s);
  answerLookup(0, ipv4Address(192, 0, 2, 9));
  auto replies = guestReads(g);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].id, 0x5555);
  EXPECT_TRUE(g.finReceived);
  EXPECT_TRUE(segmentsToGuest().empty()) << "our FIN acknowledged: the connection is over";
  EXPECT_TRUE(host.sockets.empty());
}

// The resolver never answers: the lookup table drops the lookup after its timeout, and the
// connection, which then owes nothing, ends like an idle one.
TEST_F(tcpDnsTest, aLookupThatNeverReturnsDoesNotHoldTheConnection) {
  guestEnd g = dnsConnection();
  sendData(g, lengthPrefixed(dnsQuery(0x6666, "silent.test", typeA)));
  segmentsToGuest();
  ASSERT_EQ(host.lookups.size(), 1u);
  advance(31s);
  EXPECT_EQ(network.counters().dnsLookupsTimedOut, 1u);
  guestReceives(g, 1 << 20);
  EXPECT_TRUE(g.finReceived);
}

}  // namespace
}  // namespace tamrinet::usernet::stack
