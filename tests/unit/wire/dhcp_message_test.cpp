#include "wire/dhcp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "why_refused.hpp"

namespace tamrinet::wire {
namespace {

using bytes = std::vector<std::uint8_t>;

bytes messageWithOptions(const bytes& options) {
  bytes m(240, 0);
  m[0] = 1;
  m[1] = 1;
  m[2] = 6;
  m[236] = 99, m[237] = 130, m[238] = 83, m[239] = 99;
  m.insert(m.end(), options.begin(), options.end());
  return m;
}

bytes valueOf(const dhcpMessageView& view, std::uint8_t code) {
  auto v = view.option(code);
  return v ? bytes(v->begin(), v->end()) : bytes{0xEE};  // 0xEE: absent
}

TEST(DhcpMessage, OptionLookupSkipsPadStopsAtEndAndTakesTheFirstInstance) {
  const bytes m = messageWithOptions({0, 0, 53, 1, 3, 0, 61, 2, 7, 8, 53, 1, 1, 255, 12, 1, 9});
  auto view = dhcpMessageView::parse(m);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->messageType(), 3);
  EXPECT_EQ(valueOf(*view, 61), (bytes{7, 8}));
  EXPECT_EQ(valueOf(*view, 12), bytes{0xEE}) << "after end";
  EXPECT_EQ(valueOf(*view, 0), bytes{0xEE});
  EXPECT_EQ(valueOf(*view, 255), bytes{0xEE});
}

TEST(DhcpMessage, OptionsWithoutEndAndEmptyOptionsAreAccepted) {
  EXPECT_TRUE(dhcpMessageView::parse(messageWithOptions({53, 1, 1})));
  auto bare = dhcpMessageView::parse(messageWithOptions({}));
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->messageType());
}

TEST(DhcpMessage, HeaderFieldsAreRead) {
  bytes m = messageWithOptions({255});
  const bytes header = {2, 6, 4, 9, 0xDE, 0xAD, 0xBE, 0xEF, 0, 5, 0x80, 0, 1, 2, 3, 4,
                        5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0xA, 0xB, 0xC, 0xD};
  std::copy(header.begin(), header.end(), m.begin());
  auto view = dhcpMessageView::parse(m);
  ASSERT_TRUE(view);
  const dhcpFixedHeader& h = view->header();
  EXPECT_EQ(h.op, 2);
  EXPECT_EQ(h.htype, 6);
  EXPECT_EQ(h.hlen, 4);
  EXPECT_EQ(h.hops, 9);
  EXPECT_EQ(h.xid, 0xDEADBEEFu);
  EXPECT_EQ(h.secs, 5);
  EXPECT_EQ(h.flags, 0x8000);
  EXPECT_EQ(h.ciaddr, common::ipv4Address(1, 2, 3, 4));
  EXPECT_EQ(h.yiaddr, common::ipv4Address(5, 6, 7, 8));
  EXPECT_EQ(h.siaddr, common::ipv4Address(9, 10, 11, 12));
  EXPECT_EQ(h.giaddr, common::ipv4Address(13, 14, 15, 16));
  auto hw = view->hardwareAddress();
  EXPECT_EQ(bytes(hw.begin(), hw.end()), (bytes{0xA, 0xB, 0xC, 0xD}));
}

TEST(DhcpMessage, OverloadAddsFileThenSnameAndIsNotFollowedTwice) {
  bytes m = messageWithOptions({52, 1, 3, 255});
  // file: message type; sname: client identifier and a nested overload that must not matter.
  m[108] = 53, m[109] = 1, m[110] = 8, m[111] = 255;
  m[44] = 61, m[45] = 1, m[46] = 0x42, m[47] = 52, m[48] = 1, m[49] = 3, m[50] = 255;
  auto view = dhcpMessageView::parse(m);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->messageType(), 8);
  EXPECT_EQ(valueOf(*view, 61), bytes{0x42});

  // Without option 52 those fields are names, not options.
  bytes plain = m;
  plain[240] = 0, plain[241] = 0, plain[242] = 0;
  auto plainView = dhcpMessageView::parse(plain);
  ASSERT_TRUE(plainView);
  EXPECT_FALSE(plainView->messageType());

  // The options field wins over the file field.
  bytes both = messageWithOptions({52, 1, 1, 53, 1, 1, 255});
  both[108] = 53, both[109] = 1, both[110] = 3;
  EXPECT_EQ(dhcpMessageView::parse(both)->messageType(), 1);
}

TEST(DhcpMessage, MalformedMessagesAreRefused) {
  bytes fileOverrun = messageWithOptions({52, 1, 1, 255});
  fileOverrun[108 + 126] = 61;  // its length byte is the last byte of the file field
  fileOverrun[108 + 127] = 5;
  bytes snameOverrun = messageWithOptions({52, 1, 2, 255});
  snameOverrun[44 + 63] = 61;  // no room for the length byte
  bytes shortCookie = messageWithOptions({});
  shortCookie.pop_back();
  bytes wrongCookie = messageWithOptions({});
  wrongCookie[236] = 0x63 ^ 1;
  bytes longHlen = messageWithOptions({});
  longHlen[2] = 17;

  const std::pair<const char*, bytes> cases[] = {
      {"length past the end", messageWithOptions({53, 1, 1, 61, 4, 1, 2})},
      {"length byte missing", messageWithOptions({53, 1, 1, 61})},
      {"overload value 0", messageWithOptions({52, 1, 0})},
      {"overload value 4", messageWithOptions({52, 1, 4})},
      {"overload length 2", messageWithOptions({52, 2, 1, 1})},
      {"file overrun", fileOverrun},
      {"sname overrun", snameOverrun},
      {"239 bytes", shortCookie},
      {"wrong cookie", wrongCookie},
      {"hlen 17", longHlen},
  };
  for (const auto& [name, m] : cases) EXPECT_FALSE(dhcpMessageView::parse(m)) << name;
}

TEST(DhcpMessage, RefusalsSayWhy) {
  bytes wrongCookie = messageWithOptions({});
  wrongCookie[239] = 0;
  bytes longHlen = messageWithOptions({});
  longHlen[2] = 17;
  const struct {
    const char* name;
    bytes message;
    malformed reason;
  } cases[] = {
      {"239 bytes", bytes(239, 0), malformed::truncated},
      {"plain BOOTP without the cookie", wrongCookie, malformed::unsupported},
      {"hlen 17", longHlen, malformed::badLength},
      {"option past the end", messageWithOptions({61, 4, 1, 2}), malformed::badOption},
      {"overload value 4", messageWithOptions({52, 1, 4}), malformed::badOption},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(whyRefused(dhcpMessageView::parse(c.message)), c.reason) << c.name;
  }
}

TEST(DhcpMessage, LenientParseChecksOnlyLengthAndCookie) {
  bytes longHlen = messageWithOptions({53, 1, 1, 61, 40, 1});  // and an option past the end
  longHlen[2] = 17;
  longHlen[28] = 0xAB;
  ASSERT_FALSE(dhcpMessageView::parse(longHlen));
  auto view = dhcpMessageView::parseLenient(longHlen);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->header().hlen, 17);
  EXPECT_EQ(view->hardwareAddress().size(), dhcpChaddrSize) << "no further than chaddr";
  EXPECT_EQ(view->hardwareAddress()[0], 0xAB);
  EXPECT_EQ(view->messageType(), 1) << "options before the broken one count";
  EXPECT_EQ(valueOf(*view, 61), bytes{0xEE});

  bytes wrongCookie = messageWithOptions({});
  wrongCookie[236] = 0;
  EXPECT_EQ(whyRefused(dhcpMessageView::parseLenient(wrongCookie)), malformed::unsupported);
  EXPECT_EQ(whyRefused(dhcpMessageView::parseLenient(bytes(239, 0))), malformed::truncated);
}

TEST(DhcpMessage, ForEachOptionVisitsEveryInstanceInSearchOrder) {
  using seen = std::vector<std::pair<std::uint8_t, bytes>>;
  auto visitAll = [](const dhcpMessageView& view) {
    seen out;
    view.forEachOption([&](std::uint8_t code, std::span<const std::uint8_t> value) {
      out.emplace_back(code, bytes(value.begin(), value.end()));
    });
    return out;
  };
  // Overloaded: the options field, then file, then sname; pads and ends are not visited.
  bytes m = messageWithOptions({0, 53, 1, 1, 52, 1, 3, 53, 1, 3, 255, 12, 0});
  m[108] = 61, m[109] = 1, m[110] = 7, m[111] = 255;
  m[44] = 0, m[45] = 12, m[46] = 1, m[47] = 'x', m[48] = 255;
  EXPECT_EQ(visitAll(*dhcpMessageView::parse(m)),
            (seen{{53, {1}}, {52, {3}}, {53, {3}}, {61, {7}}, {12, {'x'}}}));

  // Lenient: the options field alone, up to an option that runs past the message.
  const bytes cut = messageWithOptions({53, 1, 1, 52, 1, 3, 53, 2, 1, 0, 61, 9, 1});
  EXPECT_EQ(visitAll(*dhcpMessageView::parseLenient(cut)),
            (seen{{53, {1}}, {52, {3}}, {53, {1, 0}}}));
}

TEST(DhcpMessage, WriterRoundTripsAndPads) {
  dhcpFixedHeader h;
  h.op = bootReply;
  h.htype = 1;
  h.hlen = 6;
  h.xid = 0x01020304;
  h.yiaddr = common::ipv4Address(10, 77, 0, 5);
  h.chaddr = {1, 2, 3, 4, 5, 6};
  dhcpMessageWriter writer(h);
  EXPECT_TRUE(writer.option(dhcpOption::messageType, std::uint8_t{2}));
  EXPECT_TRUE(writer.option(dhcpOption::interfaceMtu, std::uint16_t{1500}));
  EXPECT_FALSE(writer.option(dhcpOption::pad, std::uint8_t{0}));
  EXPECT_FALSE(writer.option(dhcpOption::end, std::uint8_t{0}));
  const bytes tooLong(256, 1);
  EXPECT_FALSE(writer.option(60, tooLong));
  const bytes longest(255, 1);
  EXPECT_TRUE(writer.option(60, longest));
  const bytes m = std::move(writer).finish();
  EXPECT_EQ(m.size(), 240u + 3 + 4 + 257 + 1) << "already past 300: no padding";

  auto view = dhcpMessageView::parse(m);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->header().xid, 0x01020304u);
  EXPECT_EQ(view->header().yiaddr, common::ipv4Address(10, 77, 0, 5));
  EXPECT_EQ(view->messageType(), 2);
  EXPECT_EQ(valueOf(*view, dhcpOption::interfaceMtu), (bytes{0x05, 0xDC}));
  EXPECT_EQ(valueOf(*view, 60), longest);

  dhcpMessageWriter small(h);
  const bytes padded = std::move(small).finish();
  ASSERT_EQ(padded.size(), 300u);
  EXPECT_EQ(padded[240], 255);
  EXPECT_TRUE(std::all_of(padded.begin() + 241, padded.end(), [](auto b) { return b == 0; }));
}

}  // namespace
}  // namespace tamrinet::wire
