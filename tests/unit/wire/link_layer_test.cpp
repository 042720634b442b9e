#include <gtest/gtest.h>

#include "support/usernet_frames.hpp"
#include "wire/arp.hpp"
#include "wire/ethernet.hpp"
#include "why_refused.hpp"

namespace tamrinet::wire {
namespace {

using namespace testsupport;

TEST(macAddress, classifiesAndPrints) {
  macAddress gateway(gatewayMac);
  EXPECT_EQ(gateway.toString(), "52:54:00:12:34:56");
  // The lowest bit of the first byte marks a group address: it is clear in 0x52 and set in 0x01.
  // Broadcast has all bits set, so it counts as multicast too.
  EXPECT_TRUE(gateway.isUnicast());
  EXPECT_TRUE(macAddress::broadcast().isBroadcast());
  EXPECT_TRUE(macAddress::broadcast().isMulticast());
  EXPECT_TRUE(macAddress({0x01, 0x00, 0x5E, 0x00, 0x00, 0xFB}).isMulticast());
  EXPECT_FALSE(macAddress({0x01, 0x00, 0x5E, 0x00, 0x00, 0xFB}).isBroadcast());
  EXPECT_TRUE(macAddress().isZero());
}

TEST(macAddress, sixBytesAndTheArrayMakeTheSameAddress) {
  const macAddress spelled{0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
  EXPECT_EQ(spelled, macAddress(gatewayMac));
  EXPECT_EQ(bytes(spelled.begin(), spelled.end()), bytes(gatewayMac.begin(), gatewayMac.end()));
  // The extra parentheses are needed because the preprocessor would otherwise split the braced
  // list at its commas into separate macro arguments.
  EXPECT_NE(spelled, (macAddress{0x52, 0x54, 0x00, 0x12, 0x34, 0x57}));
}

TEST(ethernetFrame, refusesFewerThan14Bytes) {
  bytes frame = ethernet(gatewayMac, guestMac, typeIpv4, {});
  EXPECT_TRUE(ethernetFrame::check(frame));
  frame.pop_back();
  auto checked = ethernetFrame::check(frame);
  EXPECT_FALSE(checked);
  EXPECT_EQ(whyRefused(checked), malformed::truncated);
}

TEST(ethernetFrame, readsFieldsAndEmitsTheSameHeader) {
  bytes payload{1, 2, 3};
  bytes frame = ethernet(broadcastMac, guestMac, 0x86DD, payload);
  auto view = ethernetFrame::check(frame);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->destination(), macAddress::broadcast());
  EXPECT_EQ(view->source(), macAddress(guestMac));
  EXPECT_EQ(view->etherType(), etherType::ipv6);
  EXPECT_EQ(bytes(view->payload().begin(), view->payload().end()), payload);

  // The buffer has room for the header only, since the repr carries the two addresses and the type
  // but no payload.
  bytes out(14);
  ethernetRepr::parse(*view).emit(out);
  EXPECT_EQ(out, bytes(frame.begin(), frame.begin() + 14));
}

TEST(arpPacket, refusesShortAndForeignPackets) {
  struct refusal {
    const char* name;
    std::size_t byte;  // byte to change, or size to cut to when value is negative
    int value;
    malformed reason;
  };
  const refusal cases[] = {
      {"27 bytes", 27, -1, malformed::truncated},
      {"hardware type 6", 1, 6, malformed::unsupported},
      {"protocol IPv6", 2, 0x86, malformed::unsupported},
      {"hardware length 8", 4, 8, malformed::unsupported},
      {"protocol length 16", 5, 16, malformed::unsupported},
  };
  for (const auto& c : cases) {
    bytes packet = arp(1, guestMac, guestAddress, {}, gatewayAddress);
    if (c.value < 0)
      packet.resize(c.byte);
    else
      packet[c.byte] = static_cast<std::uint8_t>(c.value);
    auto checked = arpPacket::check(packet);
    EXPECT_FALSE(checked) << c.name;
    EXPECT_EQ(whyRefused(checked), c.reason) << c.name;
  }
}

TEST(arpPacket, lenientCheckTakesAnyAddressKindsAndReadsTheUsualOffsets) {
  bytes packet = arp(1, guestMac, guestAddress, {}, gatewayAddress);
  packet[1] = 6;     // IEEE 802 hardware
  packet[2] = 0x86;  // protocol 0x8600
  packet[4] = 8;
  packet[5] = 16;
  ASSERT_FALSE(arpPacket::check(packet));
  auto view = arpPacket::checkLenient(packet);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->operation(), arpOperation::request);
  EXPECT_EQ(view->senderHardware(), macAddress(guestMac));
  EXPECT_EQ(view->senderProtocol(), guestAddress);
  EXPECT_EQ(view->targetProtocol(), gatewayAddress);

  packet.resize(27);
  EXPECT_EQ(whyRefused(arpPacket::checkLenient(packet)), malformed::truncated);
}

TEST(arpPacket, parsesAndEmitsEveryField) {
  bytes packet = arp(2, guestMac, guestAddress, gatewayMac, gatewayAddress);
  packet.resize(46, 0);  // Ethernet padding after the packet is not part of it
  auto view = arpPacket::check(packet);
  ASSERT_TRUE(view);
  auto repr = arpRepr::parse(*view);
  EXPECT_EQ(repr.operation, arpOperation::reply);
  EXPECT_EQ(repr.senderHardware, macAddress(guestMac));
  EXPECT_EQ(repr.senderProtocol, guestAddress);
  EXPECT_EQ(repr.targetHardware, macAddress(gatewayMac));
  EXPECT_EQ(repr.targetProtocol, gatewayAddress);

  bytes out(arpRepr::length);
  repr.emit(out);
  // Only the first 28 bytes are compared, because the packet was padded to 46 and the repr emits
  // none of that padding.
  EXPECT_EQ(out, bytes(packet.begin(), packet.begin() + 28));
}

}  // namespace
}  // namespace tamrinet::wire
