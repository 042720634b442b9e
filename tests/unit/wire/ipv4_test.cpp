#include "wire/ipv4.hpp"

#include <gtest/gtest.h>

#include "support/usernet_frames.hpp"
#include "why_refused.hpp"

namespace tamrinet::wire {
namespace {

using namespace testsupport;

TEST(ipv4Packet, refusesBadHeaders) {
  struct refusal {
    const char* name;
    std::size_t cutTo;  // 0: keep the size
    std::size_t byte;
    std::uint8_t value;
    malformed reason;
  };
  const refusal cases[] = {
      {"19 bytes", 19, 0, 0x45, malformed::truncated},
      {"version 6", 0, 0, 0x65, malformed::badVersion},
      {"version 0", 0, 0, 0x05, malformed::badVersion},
      {"IHL 4", 0, 0, 0x44, malformed::badHeaderLength},
      {"IHL past the bytes", 0, 0, 0x4F, malformed::badHeaderLength},
      {"total length below IHL", 0, 3, 19, malformed::badLength},
      {"total length past the bytes", 0, 3, 29, malformed::badLength},
  };
  for (const auto& c : cases) {
    ipv4Fields f;
    bytes packet = ipv4(f, pattern(8));  // 28 bytes
    if (c.cutTo) packet.resize(c.cutTo);
    packet[c.byte] = c.value;
    auto checked = ipv4Packet::check(packet);
    EXPECT_FALSE(checked) << c.name;
    EXPECT_EQ(whyRefused(checked), c.reason) << c.name;
  }
}

TEST(ipv4Packet, skipsOptionsAndIgnoresBytesPastTheTotalLength) {
  ipv4Fields f;
  f.options = {0x01, 0x01, 0x01, 0x00, 0x94, 0x04, 0x00, 0x00};  // NOPs, router alert
  f.identification = 0xBEEF;
  f.moreFragments = true;
  // Offsets are given in bytes here, while the header field counts units of 8, so the value must
  // be a multiple of 8: 1480 is stored as 185.
  f.fragmentOffset = 1480;
  f.ttl = 3;
  f.protocol = ipProtocol::udp;
  bytes payload = pattern(16);
  bytes packet = ipv4(f, payload);
  packet.resize(packet.size() + 10, 0xEE);  // Ethernet padding

  auto view = ipv4Packet::check(packet);
  ASSERT_TRUE(view);
  // Eight option bytes make the header 20 + 8 = 28, and 16 payload bytes make the total 44. The
  // packet is 54 bytes long after padding, so the payload comparison fails if the view runs to the
  // end of the buffer.
  EXPECT_EQ(view->headerLength(), 28u);
  EXPECT_EQ(view->totalLength(), 44u);
  EXPECT_EQ(view->identification(), 0xBEEF);
  EXPECT_TRUE(view->moreFragments());
  EXPECT_FALSE(view->dontFragment());
  EXPECT_EQ(view->fragmentOffset(), 1480u);
  EXPECT_TRUE(view->isFragment());
  EXPECT_EQ(view->ttl(), 3);
  EXPECT_EQ(view->source(), f.source);
  EXPECT_EQ(view->destination(), f.destination);
  EXPECT_EQ(bytes(view->payload().begin(), view->payload().end()), payload);
}

TEST(ipv4Header, readsTheFixedFieldsAsWrittenWhateverTheyClaim) {
  ipv4Fields f;
  f.protocol = ipProtocol::tcp;
  bytes packet = ipv4(f, pattern(8));  // 28 bytes
  packet[0] = 0x63;                    // version 6, IHL 3
  packet[2] = 0xFF;                    // total length past the bytes
  ASSERT_FALSE(ipv4Packet::check(packet));
  auto header = ipv4Header::check(packet);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->version(), 6);
  EXPECT_EQ(header->headerLength(), 12u);
  EXPECT_EQ(header->protocol(), ipProtocol::tcp);
  EXPECT_EQ(header->source(), f.source);
  EXPECT_EQ(header->destination(), f.destination);

  packet.resize(19);
  EXPECT_EQ(whyRefused(ipv4Header::check(packet)), malformed::truncated);
}

TEST(ipv4Header, payloadStartsAtTheIhlAndRunsToTheEndOfTheBytes) {
  struct payloadCase {
    const char* name;
    std::uint8_t versionAndIhl;
    std::size_t payloadStart;  // 0: refused as badHeaderLength
  };
  const payloadCase cases[] = {
      {"IHL 5", 0x45, 20},
      {"IHL 6 and version 0", 0x06, 24},
      {"IHL 7: the whole 28 bytes", 0x47, 28},
      {"IHL 4", 0x44, 0},
      {"IHL 8: past the bytes", 0x48, 0},
  };
  for (const auto& c : cases) {
    bytes packet = ipv4(ipv4Fields{}, pattern(8));
    packet[0] = c.versionAndIhl;
    packet[3] = 20;  // total length: no payload, which the view does not consult
    auto payload = ipv4Header::check(packet)->payload();
    if (c.payloadStart == 0) {
      EXPECT_EQ(whyRefused(payload), malformed::badHeaderLength) << c.name;
      continue;
    }
    ASSERT_TRUE(payload) << c.name;
    EXPECT_EQ(bytes(payload->begin(), payload->end()),
              bytes(packet.begin() + static_cast<std::ptrdiff_t>(c.payloadStart), packet.end()))
        << c.name;
  }
}

TEST(ipv4Repr, emitsAHeaderThatDecodesWithAValidChecksum) {
  ipv4Repr repr;
  repr.source = gatewayAddress;
  repr.destination = guestAddress;
  repr.protocol = ipProtocol::icmp;
  repr.identification = 7;
  repr.moreFragments = true;
  repr.fragmentOffset = 2960;
  repr.payloadLength = 1480;
  // The buffer covers header and payload, 20 + 1480 = 1500 bytes. The payload stays zero, as only
  // the header is under test.
  bytes packet(repr.totalLength(), 0);
  repr.emit(packet);
  auto decoded = decodeIpv4(packet);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->headerChecksumValid);
  EXPECT_EQ(decoded->source, gatewayAddress);
  EXPECT_EQ(decoded->destination, guestAddress);
  EXPECT_EQ(decoded->protocol, ipProtocol::icmp);
  // The TTL was not set above, so this checks the default.
  EXPECT_EQ(decoded->ttl, 64);
  EXPECT_EQ(decoded->identification, 7);
  EXPECT_TRUE(decoded->moreFragments);
  EXPECT_FALSE(decoded->dontFragment);
  EXPECT_EQ(decoded->fragmentOffset, 2960u);
  EXPECT_EQ(decoded->payload.size(), 1480u);

  auto parsed = ipv4Repr::parse(*ipv4Packet::check(packet));
  EXPECT_EQ(parsed.fragmentOffset, 2960u);
  // The payload length is not a header field: it is the total length less the header, 1500 - 20.
  EXPECT_EQ(parsed.payloadLength, 1480u);
}

}  // namespace
}  // namespace tamrinet::wire
