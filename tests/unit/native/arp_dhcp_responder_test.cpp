// The native backend's ARP and DHCP answers, byte for byte against frames written out by hand
// from their layouts, and the cases where the guest gets no answer at all.
#include "native/arp_dhcp_responder.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tamrinet::native {
namespace {

using bytes = std::vector<std::uint8_t>;

bytes hex(std::string text) {
  bytes out;
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits.push_back(c);
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

bytes concat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const macAddress guestMAC{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

// An ARP packet from the guest (02:00:00:00:00:01 at 10.77.0.15) asking for `target`.
bytes arpFrame(std::string operation = "0001", std::string target = "0A4D0001") {
  return hex("FFFFFFFFFFFF 020000000001 0806 0001 0800 06 04 " + operation +
             " 020000000001 0A4D000F 000000000000 " + target);
}

TEST(ArpResponse, AnswersARequestForTheGatewayByteForByte) {
  const bytes expected = hex(
      "020000000001 525400123456 0806"  // to the asker, from the gateway
      "0001 0800 06 04 0002"            // Ethernet/IPv4, reply
      "525400123456 0A4D0001"           // the gateway's pair
      "020000000001 0A4D000F");         // the asker's pair
  bytes padded = arpFrame();
  padded.resize(60, 0);
  for (const bytes& request : {arpFrame(), padded}) {
    auto reply = arpResponse(request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, expected);
  }
}

TEST(ArpResponse, NoAnswerToOtherPackets) {
  bytes shortRequest = arpFrame();
  shortRequest.pop_back();
  const struct {
    const char* name;
    bytes frame;
  } cases[] = {
      {"41 bytes", shortRequest},
      {"a reply about the gateway", arpFrame("0002")},
      {"a request for another address", arpFrame("0001", "0A4D0002")},
      {"nothing", {}},
  };
  for (const auto& c : cases) EXPECT_FALSE(arpResponse(c.frame)) << c.name;
}

// A BOOTP request from the guest in a UDP datagram from port 68 to 67, with `options` after the
// magic cookie. `ipHeader` is the IPv4 header's length (its low nibble says so).
bytes dhcpFrame(std::string options, std::size_t ipHeader = 20, std::string ports = "0044 0043",
                std::string protocol = "11", std::string cookie = "63825363") {
  const std::string ihl = std::string(1, "0123456789ABCDEF"[ipHeader / 4]);
  bytes ip = hex("4" + ihl + "00 0000 0000 0000 40 " + protocol + " 0000 00000000 FFFFFFFF");
  ip.resize(ipHeader, 0);
  bytes bootp = hex(
      "01 01 06 00 DEADBEEF 0003 8000 00000000 00000000 00000000 0A4D00FE"  // secs 3, giaddr set
      "020000000001 00000000000000000000");
  bootp.resize(236, 0);
  return concat({hex("FFFFFFFFFFFF 020000000001 0800"), ip, hex(ports + " 0000 0000"), bootp,
                 hex(cookie), hex(options)});
}

bytes truncatedTo(bytes frame, std::size_t length) {
  frame.resize(length);
  return frame;
}

TEST(DhcpResponse, OfferFrameByteForByte) {
  const bytes expected = concat({
      hex("020000000001 525400123456 0800"),
      hex("45 00 012E 0001 4000 40 11 2F71 0A4D0001 FFFFFFFF"),
      hex("0043 0044 011A 0000"),
      hex("02 01 06 00 DEADBEEF 0000 8000 00000000 0A4D000F 0A4D0001 00000000"),
      hex("020000000001 00000000000000000000"),
      bytes(64 + 128, 0),
      hex("63825363"),
      hex("350102 36040A4D0001 0104FFFFFF00 03040A4D0001 060401010101 330400015180 FF"),
  });
  auto reply = dhcpResponse(dhcpFrame("350101FF"), guestMAC);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->size(), 316u);
  EXPECT_EQ(*reply, expected);
}

TEST(DhcpResponse, MessageTypesAndTheOptionScan) {
  enum reply { none = 0, offer = 2, ack = 5 };
  const struct {
    const char* name;
    bytes frame;
    reply want;
  } cases[] = {
      {"no room for options (282 bytes)", dhcpFrame(""), none},
      {"DISCOVER", dhcpFrame("350101FF"), offer},
      {"DISCOVER cut to 281 bytes", truncatedTo(dhcpFrame("350101FF"), 281), none},
      {"REQUEST for any address and server", dhcpFrame("350103 3204C0A80005 3604C0A80001 FF"), ack},
      {"DECLINE", dhcpFrame("350104FF"), none},
      {"RELEASE", dhcpFrame("350107FF"), none},
      {"INFORM", dhcpFrame("350108FF"), none},
      {"a later type wins", dhcpFrame("350101 350103 FF"), ack},
      {"a type option of length 2 is passed over", dhcpFrame("35020100"), none},
      {"pads before the type", dhcpFrame("0000350101FF"), offer},
      {"nothing read after the end option", dhcpFrame("FF 350101"), none},
      {"an option running past the end stops the scan", dhcpFrame("350101 0C09616263"), offer},
      {"a lone code at the very end", dhcpFrame("350101 0C"), offer},
      {"24-byte IPv4 header", dhcpFrame("350101FF", 24), offer},
      {"24-byte IPv4 header in 285 bytes", truncatedTo(dhcpFrame("350101FF", 24), 285), none},
      {"IPv4 header length below 20", dhcpFrame("350101FF", 16), none},
      {"not UDP", dhcpFrame("350101FF", 20, "0044 0043", "06"), none},
      {"server to client ports", dhcpFrame("350101FF", 20, "0043 0044"), none},
      {"no magic cookie", dhcpFrame("350101FF", 20, "0044 0043", "11", "63825364"), none},
  };
  for (const auto& c : cases) {
    auto reply = dhcpResponse(c.frame, guestMAC);
    if (c.want == none) {
      EXPECT_FALSE(reply) << c.name;
      continue;
    }
    ASSERT_TRUE(reply) << c.name;
    ASSERT_EQ(reply->size(), 316u) << c.name;
    EXPECT_EQ((*reply)[42 + 242], c.want) << c.name;  // option 53's value
    EXPECT_EQ(bytes(reply->begin() + 42 + 16, reply->begin() + 42 + 20), hex("0A4D000F")) << c.name;
    EXPECT_EQ((*reply)[24], 0x2F) << c.name;
    EXPECT_EQ((*reply)[25], 0x71) << c.name;
  }
}

TEST(DhcpResponse, GoesToTheGuestMacItIsGiven) {
  const macAddress other{0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
  auto reply = dhcpResponse(dhcpFrame("350101FF"), other);
  ASSERT_TRUE(reply);
  EXPECT_EQ(bytes(reply->begin(), reply->begin() + 6), bytes(other.begin(), other.end()));
}

TEST(BuildIPv4UDPFrame, LayoutAroundAnyPayload) {
  const bytes payload = hex("0102030405");
  const bytes frame =
      buildIPv4UDPFrame(1234, 53, payload, macAddress{1, 2, 3, 4, 5, 6}, gatewayMAC,
                        ipv4Address{192, 0, 2, 1}, ipv4Address{198, 51, 100, 7});
  bytes header = hex("45 00 0021 0001 4000 40 11 0000 C0000201 C6336407");
  const std::uint16_t sum = ipv4Checksum(header);
  header[10] = static_cast<std::uint8_t>(sum >> 8);
  header[11] = static_cast<std::uint8_t>(sum);
  EXPECT_EQ(frame, concat({hex("010203040506 525400123456 0800"), header,
                           hex("04D2 0035 000D 0000"), payload}));
}

TEST(Ipv4Checksum, MatchesTheInternetChecksum) {
  // The reply header with its checksum zeroed gives 2F71; with the checksum in place the header
  // sums to FFFF, so its checksum is 0.
  EXPECT_EQ(ipv4Checksum(hex("45 00 012E 0001 4000 40 11 0000 0A4D0001 FFFFFFFF")), 0x2F71);
  EXPECT_EQ(ipv4Checksum(hex("45 00 012E 0001 4000 40 11 2F71 0A4D0001 FFFFFFFF")), 0);
  // RFC 1071's example words 0001 F203 F4F5 F6F7 sum (with carries folded) to DDF2.
  EXPECT_EQ(ipv4Checksum(hex("0001 F203 F4F5 F6F7")), static_cast<std::uint16_t>(~0xDDF2));
}

}  // namespace
}  // namespace tamrinet::native
