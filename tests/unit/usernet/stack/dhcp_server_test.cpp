/*
 * Passes hand-built DHCP messages to the server and checks the reply, its destination or the log
 * line that comes back. No sockets or clock are involved: a request's bytes, source address and
 * source port go in, an outcome comes out. Clients are told apart by their hardware address, and
 * the server hands out addresses in order from 10.77.0.2. The tests use that order as a probe: the
 * address the next new client gets shows how many earlier requests took one.
 */
#include "usernet/stack/dhcp_server.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamrinet::usernet::stack {
namespace {

using bytes = std::vector<std::uint8_t>;
using common::ipv4Address;

// Pairs up hex digits and skips everything else, so the literals can be spaced by field. "DE"
// gives 13 * 16 + 14 = 222; a digit left without a partner is dropped.
bytes fromHex(std::string_view hex) {
  bytes out;
  int pending = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (pending < 0) {
      pending = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(pending * 16 + v));
      pending = -1;
    }
  }
  return out;
}

// The defaults describe a valid DISCOVER, so a test changes just the field it is about. Clearing
// `end` leaves out the closing byte 255.
struct requestSpec {
  std::uint8_t op = 1;
  std::uint8_t hlen = 6;
  std::array<std::uint8_t, 6> mac{0x02, 0x00, 0x00, 0xAA, 0xBB, 0xCC};
  bytes options = {53, 1, 1};  // DISCOVER
  bool end = true;
};

// A request laid out by hand: the fixed header, the cookie, then the given option bytes.
bytes request(const requestSpec& fields) {
  // 236 bytes of fixed header and 4 of cookie; options start at 240.
  bytes m(240, 0);
  m[0] = fields.op;
  m[1] = 1;
  m[2] = fields.hlen;
  m[4] = 0x12, m[5] = 0x34, m[6] = 0x56, m[7] = 0x78;
  // The client hardware address field starts at offset 28 and has room for 16 bytes; the last ten
  // stay zero.
  std::copy(fields.mac.begin(), fields.mac.end(), m.begin() + 28);
  m[236] = 99, m[237] = 130, m[238] = 83, m[239] = 99;
  m.insert(m.end(), fields.options.begin(), fields.options.end());
  if (fields.end) m.push_back(255);
  return m;
}

// Despite the name, `type` can select any message type; the last byte of the hardware address
// makes it a different client.
bytes discoverFrom(std::uint8_t lastMacByte, std::uint8_t type = 1) {
  requestSpec fields;
  fields.mac[5] = lastMacByte;
  fields.options = {53, 1, type};
  return request(fields);
}

ipv4Address yiaddrOf(const bytes& reply) {
  return ipv4Address(reply[16], reply[17], reply[18], reply[19]);
}

// Option 53 sits at a fixed place: after the cookie and the options 1, 3, 6, 26 and 51.
std::uint8_t replyTypeOf(const bytes& reply) { return reply.at(270); }

// Passed as the source of a client that has no address yet.
const ipv4Address unspecified;
constexpr std::uint16_t clientPort = 68;

TEST(DhcpServer, OfferIsExactlyTheExpectedMessage) {
  // Every header field set, so that copied and zeroed fields can be told apart.
  bytes req = fromHex(
      "01 01 06 03  DE AD BE EF  00 10 80 00  01 02 03 04  05 06 07 08  09 09 09 09  0A 00 00 01"
      "02 00 00 AA BB CC 00 00 00 00 00 00 00 00 00 00");
  req.resize(236, 0x41);  // sname and file hold junk the reply must not echo
  // After the cookie come the message type, a client identifier, a list asking for options 1, 3
  // and 6, and relay agent information. The reply carries more options than the list names.
  const bytes tail = fromHex(
      "63 82 53 63  35 01 01  3D 07 01 02 00 00 AA BB CC  37 03 01 03 06"
      "52 06 01 04 61 62 63 64  FF");
  req.insert(req.end(), tail.begin(), tail.end());

  bytes expected = fromHex(
      "02 01 06 00  DE AD BE EF  00 00 80 00  00 00 00 00  0A 4D 00 02  00 00 00 00  0A 00 00 01"
      "02 00 00 AA BB CC 00 00 00 00 00 00 00 00 00 00");
  expected.resize(236, 0);
  const bytes options = fromHex(
      "63 82 53 63"
      "01 04 FF FF FF 00"        // subnet mask
      "03 04 0A 4D 00 01"        // router
      "06 04 0A 4D 00 01"        // name server
      "1A 02 05 DC"              // MTU 1500
      "33 04 00 00 0E 10"        // lease 3600 s
      "35 01 02"                 // OFFER
      "36 04 0A 4D 00 01"        // server identifier
      "3D 07 01 02 00 00 AA BB CC"  // client identifier, copied
      "77 00"                    // empty domain search
      "52 06 01 04 61 62 63 64"  // relay agent information, copied, last
      "FF 00 00 00");            // end, then padding to 300
  expected.insert(expected.end(), options.begin(), options.end());
  // Checks the literal itself: 236 bytes of header and 64 from the cookie through the padding.
  ASSERT_EQ(expected.size(), 300u);

  dhcpServer server;
  const dhcpOutcome out = server.onRequest(req, unspecified, clientPort);
  ASSERT_TRUE(out.reply);
  EXPECT_FALSE(out.errorLine);
  EXPECT_EQ(out.reply->payload, expected);
  // Broadcast even though the request names a relay: the source address decides, not the header.
  EXPECT_EQ(out.reply->destination, ipv4Address(255, 255, 255, 255));
  EXPECT_EQ(out.reply->destinationPort, clientPort);
}

TEST(DhcpServer, RequestIsAcknowledgedWithTheBoundAddressWhateverItAsks) {
  dhcpServer server;
  auto offer = server.onRequest(discoverFrom(1), unspecified, clientPort);
  ASSERT_TRUE(offer.reply);
  EXPECT_EQ(yiaddrOf(offer.reply->payload), ipv4Address(10, 77, 0, 2));
  // The type is at offset 270: 240 bytes of header and cookie, 28 of the options before it, then
  // the code and length of option 53.
  EXPECT_EQ(replyTypeOf(offer.reply->payload), 2) << "OFFER";

  // REQUEST for 10.77.0.9 naming another server.
  requestSpec fields;
  fields.mac[5] = 1;
  fields.options = {53, 1, 3, 50, 4, 10, 77, 0, 9, 54, 4, 192, 0, 2, 1};
  auto ack = server.onRequest(request(fields), unspecified, clientPort);
  ASSERT_TRUE(ack.reply);
  EXPECT_EQ(yiaddrOf(ack.reply->payload), ipv4Address(10, 77, 0, 2));
  EXPECT_EQ(replyTypeOf(ack.reply->payload), 5) << "ACK";

  auto second = server.onRequest(discoverFrom(2), unspecified, clientPort);
  ASSERT_TRUE(second.reply);
  // The second client gets the very next address, so the REQUEST took no further one for the
  // first.
  EXPECT_EQ(yiaddrOf(second.reply->payload), ipv4Address(10, 77, 0, 3));
}

TEST(DhcpServer, ReplyGoesToTheSenderUnlessItHasNoAddress) {
  dhcpServer server;
  // Source port 1068 instead of the usual 68 shows that the reply goes back to the port the
  // request came from.
  auto renewing = server.onRequest(discoverFrom(1, 3), ipv4Address(10, 77, 0, 2), 1068);
  ASSERT_TRUE(renewing.reply);
  EXPECT_EQ(renewing.reply->destination, ipv4Address(10, 77, 0, 2));
  EXPECT_EQ(renewing.reply->destinationPort, 1068);

  auto fresh = server.onRequest(discoverFrom(2), unspecified, 1068);
  ASSERT_TRUE(fresh.reply);
  EXPECT_EQ(fresh.reply->destination, ipv4Address(255, 255, 255, 255));
  EXPECT_EQ(fresh.reply->destinationPort, 1068);
}

TEST(DhcpServer, PoolOf253AddressesIsHandedOutLowestFirstAndThenRunsDry) {
  dhcpServer server;
  for (int i = 0; i < 253; ++i) {
    requestSpec fields;
    // With i at most 252 this byte stays zero; the clients differ in the last byte alone, and
    // client i gets 10.77.0.(2 + i), ending at 254.
    fields.mac[4] = static_cast<std::uint8_t>(i >> 8);
    fields.mac[5] = static_cast<std::uint8_t>(i);
    auto out = server.onRequest(request(fields), unspecified, clientPort);
    ASSERT_TRUE(out.reply) << "client " << i;
    ASSERT_EQ(yiaddrOf(out.reply->payload), ipv4Address(10, 77, 0, static_cast<std::uint8_t>(2 + i)));
  }
  requestSpec extra;
  extra.mac = {0x02, 0, 0, 0, 0x99, 0x99};
  // The address is assigned before the type is looked at, so even INFORM, which is otherwise
  // reported as unhandled, gives the pool error here.
  for (std::uint8_t type : {1, 3, 8}) {
    extra.options = {53, 1, type};
    auto out = server.onRequest(request(extra), unspecified, clientPort);
    EXPECT_FALSE(out.reply);
    EXPECT_EQ(out.errorLine, "dhcp: cannot assign ip: cannot find available IP") << int(type);
  }
  // Clients already bound keep being served.
  requestSpec known;
  // Client 7 of the loop above, hence 2 + 7 = 9.
  known.mac[4] = 0;
  known.mac[5] = 7;
  auto out = server.onRequest(request(known), unspecified, clientPort);
  ASSERT_TRUE(out.reply);
  EXPECT_EQ(yiaddrOf(out.reply->payload), ipv4Address(10, 77, 0, 9));
}

TEST(DhcpServer, OtherMessageTypesGetNoAnswerButStillBind) {
  struct typeCase {
    std::uint8_t type;
    const char* line;  // nullptr: no line
  };
  const typeCase cases[] = {
      {7, nullptr},
      {8, "dhcp: unhandled message type: INFORM"},
      {4, "dhcp: unhandled message type: DECLINE"},
      {2, "dhcp: unhandled message type: OFFER"},
      {200, "dhcp: unhandled message type: UNKNOWN (200)"},
  };
  dhcpServer server;
  std::uint8_t mac = 1;
  for (const typeCase& c : cases) {
    auto out = server.onRequest(discoverFrom(mac++, c.type), unspecified, clientPort);
    EXPECT_FALSE(out.reply) << int(c.type);
    if (c.line) {
      EXPECT_EQ(out.errorLine, c.line);
    } else {
      EXPECT_FALSE(out.errorLine) << int(c.type);
    }
  }
  // Each of those clients took an address, so the next one gets the sixth.
  auto next = server.onRequest(discoverFrom(mac), unspecified, clientPort);
  ASSERT_TRUE(next.reply);
  EXPECT_EQ(yiaddrOf(next.reply->payload), ipv4Address(10, 77, 0, 7));
}

TEST(DhcpServer, MalformedRequestsAreIgnoredWithoutBinding) {
  requestSpec reply;
  reply.op = 2;
  requestSpec noType;
  // Well-formed options, but without a message type.
  noType.options = {61, 1, 9};
  requestSpec typeTooLong;
  typeTooLong.options = {53, 2, 1, 0};
  requestSpec optionPastEnd;
  // The message type comes first and is valid, but option 61 claims nine bytes where one is left.
  // The whole request is ignored, not just the broken option.
  optionPastEnd.options = {53, 1, 1, 61, 9, 1};
  optionPastEnd.end = false;
  requestSpec noHardwareAddress;
  noHardwareAddress.hlen = 0;
  requestSpec longHardwareAddress;
  // One more than the 16 bytes the hardware address field can hold.
  longHardwareAddress.hlen = 17;
  bytes badCookie = request({});
  badCookie[239] = 0;
  bytes shortMessage = request({});
  // One byte short of header and cookie.
  shortMessage.resize(239);

  const std::pair<const char*, bytes> cases[] = {
      {"reply op", request(reply)},
      {"no message type", request(noType)},
      {"message type of length 2", request(typeTooLong)},
      {"option past the end", request(optionPastEnd)},
      {"hlen 0", request(noHardwareAddress)},
      {"hlen 17", request(longHardwareAddress)},
      {"bad cookie", badCookie},
      {"239 bytes", shortMessage},
      {"empty", bytes{}},
  };
  dhcpServer server;
  for (const auto& [name, message] : cases) {
    auto out = server.onRequest(message, unspecified, clientPort);
    EXPECT_FALSE(out.reply) << name;
    EXPECT_FALSE(out.errorLine) << name;
  }
  // Still the first address of the pool, so none of the ignored requests took one.
  auto first = server.onRequest(discoverFrom(1), unspecified, clientPort);
  ASSERT_TRUE(first.reply);
  EXPECT_EQ(yiaddrOf(first.reply->payload), ipv4Address(10, 77, 0, 2));
}

TEST(DhcpServer, MessageTypeInAnOverloadedFileFieldIsFound) {
  requestSpec fields;
  fields.options = {52, 1, 1};  // options continue in the file field
  bytes req = request(fields);
  // The file field starts at offset 108. It holds a REQUEST type and its own end mark, while the
  // normal options carry no type at all; the ACK can only come from reading this field.
  req[108] = 53, req[109] = 1, req[110] = 3, req[111] = 255;
  dhcpServer server;
  auto out = server.onRequest(req, unspecified, clientPort);
  ASSERT_TRUE(out.reply);
  EXPECT_EQ(replyTypeOf(out.reply->payload), 5) << "ACK";
}

}  // namespace
}  // namespace tamrinet::usernet::stack
