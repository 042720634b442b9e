#include <gtest/gtest.h>

#include "support/usernet_frames.hpp"
#include "wire/icmp.hpp"
#include "wire/udp.hpp"
#include "why_refused.hpp"

namespace tamrinet::wire {
namespace {

using namespace testsupport;

TEST(icmpPacket, verifiesTheChecksumOverTheWholeMessage) {
  bytes message = icmpEcho(icmpType::echoRequest, 0x1234, 9, pattern(33));
  auto view = icmpPacket::check(message);
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->checksumValid());
  message.back() ^= 0x01;  // a flipped bit in the data, past the header
  EXPECT_FALSE(icmpPacket::check(message)->checksumValid());
  EXPECT_EQ(whyRefused(icmpPacket::check(bytes(7, 0))), malformed::truncated);
}

TEST(icmpEchoRepr, parsesOnlyEchoAndEmitsWithChecksum) {
  bytes data = pattern(5);
  bytes request = icmpEcho(icmpType::echoRequest, 0xABCD, 0x0102, data);
  auto echo = icmpEchoRepr::parse(*icmpPacket::check(request));
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->identifier, 0xABCD);
  EXPECT_EQ(echo->sequence, 0x0102);
  EXPECT_EQ(bytes(echo->data.begin(), echo->data.end()), data);

  icmpEchoRepr reply = *echo;
  reply.type = icmpType::echoReply;
  bytes out(reply.length());
  reply.emit(out);
  // Changing the type changes the checksum, so the reply matches a freshly built one only if emit
  // computes the sum anew and does not carry over the request's.
  EXPECT_EQ(out, icmpEcho(icmpType::echoReply, 0xABCD, 0x0102, data));

  // Type 3 has a sound structure and passes the packet check; it is the echo parser that turns it
  // down.
  bytes unreachable = icmpEcho(3, 0, 0, {});
  EXPECT_FALSE(icmpEchoRepr::parse(*icmpPacket::check(unreachable)));
}

TEST(udpPacket, boundsTheDatagramByItsLengthField) {
  bytes datagram = udp(guestAddress, gatewayAddress, 5000, 53, pattern(12));
  datagram.resize(datagram.size() + 6, 0);  // trailing bytes of the IP payload
  auto view = udpPacket::check(datagram);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->sourcePort(), 5000);
  EXPECT_EQ(view->destinationPort(), 53);
  EXPECT_EQ(view->length(), 20u);
  EXPECT_EQ(bytes(view->payload().begin(), view->payload().end()), pattern(12));
  EXPECT_TRUE(view->checksumValid(guestAddress, gatewayAddress));
  EXPECT_FALSE(view->checksumValid(guestAddress, common::ipv4Address(10, 77, 0, 3)));

  struct refusal {
    const char* name;
    bytes datagram;
    malformed reason;
  };
  const refusal cases[] = {
      {"7 bytes", bytes(7, 0), malformed::truncated},
      {"length 7", {0, 1, 0, 2, 0, 7, 0, 0}, malformed::badLength},
      {"length past the bytes", {0, 1, 0, 2, 0, 9, 0, 0}, malformed::badLength},
  };
  for (const auto& c : cases) EXPECT_EQ(whyRefused(udpPacket::check(c.datagram)), c.reason) << c.name;
}

TEST(udpPacket, lenientCheckRunsTheDatagramToTheEndOfTheBytes) {
  bytes datagram = udp(guestAddress, gatewayAddress, 68, 67, pattern(12));
  for (std::uint8_t claimed : {0, 7, 9, 0xFF}) {
    datagram[5] = claimed;  // the length field, low byte
    auto view = udpPacket::checkLenient(datagram);
    ASSERT_TRUE(view) << int{claimed};
    EXPECT_EQ(view->sourcePort(), 68);
    EXPECT_EQ(view->destinationPort(), 67);
    EXPECT_EQ(bytes(view->payload().begin(), view->payload().end()), pattern(12));
  }
  EXPECT_EQ(whyRefused(udpPacket::checkLenient(bytes(7, 0))), malformed::truncated);
}

TEST(udpRepr, emitsWithoutChecksumTheSameDatagramWithAZeroChecksum) {
  const bytes payload = pattern(5);
  bytes with(8 + payload.size()), without(8 + payload.size());
  udpRepr{67, 68}.emit(with, gatewayAddress, guestAddress, payload);
  udpRepr{67, 68}.emitWithoutChecksum(without, payload);
  // Bytes 6 and 7 are the checksum. If it were zero already, clearing it would change nothing and
  // the comparison would not show that the two emitters differ.
  ASSERT_NE(with[6] | with[7], 0);
  with[6] = with[7] = 0;
  EXPECT_EQ(without, with);
}

TEST(udpRepr, emitsAChecksumThatVerifiesIndependently) {
  // Covers an empty payload, odd and even sizes, and the largest one IPv4 can carry: 65535 - 20 -
  // 8 = 65507. An odd size needs its last byte padded for the sum.
  for (std::size_t n : {0u, 1u, 2u, 1471u, 65507u}) {
    bytes payload = pattern(n, static_cast<std::uint8_t>(n));
    bytes out(8 + n);
    udpRepr{67, 68}.emit(out, gatewayAddress, common::ipv4Address::parse("255.255.255.255").value(),
                         payload);
    EXPECT_EQ(out, udp(gatewayAddress, common::ipv4Address(0xFFFFFFFF), 67, 68, payload))
        << "payload " << n;
  }
}

TEST(udpRepr, sendsAZeroChecksumAsAllOnes) {
  // Find a payload whose checksum comes out as zero, then check it is sent as 0xFFFF.
  bytes payload{0, 0};
  // The payload is a single 16-bit word, and going through all its values moves the sum through
  // every residue, so some value must give a computed checksum of zero. The search stops at the
  // first one.
  for (unsigned v = 0; v <= 0xFFFF; ++v) {
    payload[0] = static_cast<std::uint8_t>(v >> 8);
    payload[1] = static_cast<std::uint8_t>(v);
    bytes out(10);
    udpRepr{1, 2}.emit(out, gatewayAddress, guestAddress, payload);
    // All ones can only be the replacement for zero: a computed 0xFFFF would need a sum of zero,
    // which the nonzero ports rule out. A zero in the field means that no checksum was sent, so it
    // must not appear for any payload tried.
    if (out[6] == 0xFF && out[7] == 0xFF) {
      EXPECT_TRUE(decodeUdp(gatewayAddress, guestAddress, out)->checksumValid);
      return;
    }
    ASSERT_FALSE(out[6] == 0 && out[7] == 0) << "a zero checksum was sent";
  }
  FAIL() << "no payload gave a zero checksum";
}

}  // namespace
}  // namespace tamrinet::wire
