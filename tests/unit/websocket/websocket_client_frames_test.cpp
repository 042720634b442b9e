// The client-side framing the tests and the TAP bridge share, checked against the gateway's own
// codec in both directions.
#include "support/websocket_client_frames.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "websocket/websocket_frame.hpp"

namespace tamrinet::testsupport {
namespace {

using bytes = std::vector<std::uint8_t>;
using outcome = serverFrameRead::outcome;
// 1 MiB, or 0x100000. The "over the limit" case below announces 0x100001, one byte more.
constexpr std::size_t limit = 1024 * 1024;

bytes countingPayload(std::size_t size) {
  bytes p(size);
  // Neighbouring bytes differ and the sequence repeats only after 256 bytes, so a payload shifted
  // or cut by a few bytes does not compare equal.
  for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return p;
}

// A server frame as the gateway's own codec writes it.
bytes gatewayFrame(websocket::websocketOpcode opcode, const bytes& payload) {
  auto header = websocket::buildWebsocketHeader(opcode, payload.size());
  bytes out(header.view().begin(), header.view().end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TEST(ServerFrames, ReadsWhatTheGatewayWritesAtEveryLengthEncoding) {
  // 7-bit lengths up to 125, 16-bit up to 65535, 64-bit beyond.
  for (std::size_t size : {0, 1, 125, 126, 1514, 65535, 65536, 200000}) {
    const bytes payload = countingPayload(size);
    bytes wire = gatewayFrame(websocket::websocketOpcode::binary, payload);
    wire.push_back(0x82);  // the next frame's first byte is not taken
    auto got = readServerFrame(wire, limit);
    ASSERT_EQ(got.what, outcome::frame) << size;
    EXPECT_EQ(got.frame.opcode, wsOpcode::binary);
    EXPECT_TRUE(got.frame.final);
    // The size counts header and payload but not the extra byte. For 126 bytes of payload the
    // header is 4 bytes, so 130 of the 131 bytes on the wire belong to this frame.
    EXPECT_EQ(got.frame.wireSize, wire.size() - 1) << size;
    EXPECT_EQ(bytes(got.frame.payload.begin(), got.frame.payload.end()), payload) << size;
  }
}

TEST(ServerFrames, AnIncompleteFrameSaysHowMuchItNeeds) {
  for (std::size_t size : {5, 300, 70000}) {
    const bytes wire = gatewayFrame(websocket::websocketOpcode::binary, countingPayload(size));
    // Cuts after each of the first 16 bytes, which covers every place inside a header of up to 10,
    // then in strides of 997 so that the 70000-byte frame takes some seventy more cuts rather than
    // seventy thousand.
    for (std::size_t cut = 0; cut < wire.size(); cut += (cut < 16 ? 1 : 997)) {
      auto got = readServerFrame(std::span(wire).first(cut), limit);
      ASSERT_EQ(got.what, outcome::needMore) << size << " cut at " << cut;
      // A caller that waits for `needed` bytes must make progress, so it has to exceed what is
      // there; it must not exceed the frame, or the caller would wait for bytes that may not come.
      EXPECT_GT(got.needed, cut) << size << " cut at " << cut;
      EXPECT_LE(got.needed, wire.size()) << size << " cut at " << cut;
      // Once the length is in, the whole frame's size is known.
      const std::size_t headerSize = size < 126 ? 2 : size < 65536 ? 4 : 10;
      // With 300 bytes of payload the header is 4 bytes long, so from a cut at 4 onwards the
      // answer must be 304. Before that the reader cannot know the length yet.
      if (cut >= headerSize) EXPECT_EQ(got.needed, wire.size()) << size << " cut at " << cut;
    }
  }
}

TEST(ServerFrames, FaultsAreSeenInTheFirstBytesWithTheirCloseCode) {
  struct testCase {
    const char* name;
    bytes wire;
    std::uint16_t code;
  };
  // In the first byte the top bit marks the final fragment, the next three are reserved and the
  // low four are the opcode; in the second, the top bit is the mask. Several wires stop short of
  // their payload, so the fault must be reported instead of needMore. Fragmented data gets
  // unsupportedData, since the protocol allows it but this reader does not take it; a fragmented
  // ping breaks the protocol itself.
  const testCase cases[] = {
      {"masked", {0x82, 0x85, 1, 2, 3, 4}, wsCloseCode::protocolError},
      {"reserved bit", {0xC2, 0x00}, wsCloseCode::protocolError},
      {"unknown opcode", {0x83, 0x00}, wsCloseCode::protocolError},
      {"control opcode 0xB", {0x8B, 0x00}, wsCloseCode::protocolError},
      {"first fragment", {0x02, 0x01, 0xAA}, wsCloseCode::unsupportedData},
      {"continuation", {0x80, 0x01, 0xAA}, wsCloseCode::unsupportedData},
      {"fragmented ping", {0x09, 0x00}, wsCloseCode::protocolError},
      {"ping of 126 bytes", {0x89, 126, 0x00, 126}, wsCloseCode::protocolError},
      {"64-bit length, top bit", {0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 1}, wsCloseCode::protocolError},
      {"over the limit", {0x82, 127, 0, 0, 0, 0, 0, 0x10, 0, 1}, wsCloseCode::tooBig},
  };
  for (const auto& t : cases) {
    auto got = readServerFrame(t.wire, limit);
    ASSERT_EQ(got.what, outcome::fault) << t.name;
    EXPECT_EQ(got.closeCode, t.code) << t.name;
    EXPECT_FALSE(got.reason.empty()) << t.name;
  }
}

TEST(ServerFrames, ControlFramesCarryTheirPayload) {
  // 0x03E8 is status 1000 in network byte order. The reader hands over a close payload as it came,
  // with the status still in front of the reason.
  const bytes closePayload = {0x03, 0xE8, 'b', 'y', 'e'};
  for (auto [opcode, ours] : {std::pair{websocket::websocketOpcode::ping, wsOpcode::ping},
                              std::pair{websocket::websocketOpcode::pong, wsOpcode::pong},
                              std::pair{websocket::websocketOpcode::close, wsOpcode::close}}) {
    const bytes wire = gatewayFrame(opcode, closePayload);
    auto got = readServerFrame(wire, limit);
    ASSERT_EQ(got.what, outcome::frame);
    EXPECT_EQ(got.frame.opcode, ours);
    EXPECT_EQ(bytes(got.frame.payload.begin(), got.frame.payload.end()), closePayload);
  }
}

TEST(ClientFrames, TheMaskedHelloOfSection5_7) {
  const bytes hello = {'H', 'e', 'l', 'l', 'o'};
  // The buffer has room for the longest header; writeClientFrame returns what it really used, here
  // 2 + 4 + 5 = 11 bytes, and the rest is cut off.
  bytes out(clientHeaderLimit + hello.size());
  const std::size_t n = writeClientFrame(out, wsOpcode::text, hello, {0x37, 0xfa, 0x21, 0x3d});
  out.resize(n);
  // After the two header bytes and the four key bytes, 'H' 0x48 ^ 0x37 gives 0x7f. The fifth
  // letter starts the key over: 'o' 0x6f ^ 0x37 gives 0x58.
  EXPECT_EQ(out, (bytes{0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}));
}

// The gateway's reader takes every client frame the bridge writes, at every length encoding and
// with payloads that do and do not fill whole words.
TEST(ClientFrames, TheGatewayReadsThemBack) {
  // A fixed seed gives the same mask keys on each run, so a failure can be repeated.
  std::mt19937 random(7);
  for (std::size_t size : {0, 1, 7, 8, 9, 125, 126, 127, 1514, 65535, 65536, 100003}) {
    const bytes payload = countingPayload(size);
    const std::array<std::uint8_t, 4> key = {static_cast<std::uint8_t>(random()), static_cast<std::uint8_t>(random()),
                                             static_cast<std::uint8_t>(random()), static_cast<std::uint8_t>(random())};
    bytes out(clientHeaderLimit + size);
    out.resize(writeClientFrame(out, wsOpcode::binary, payload, key));
    auto parsed = websocket::parseWebsocketFrameHeader(out, false);
    ASSERT_EQ(parsed.status, websocket::websocketParseStatus::header) << size << ": " << parsed.problem;
    EXPECT_TRUE(parsed.header.fin);
    EXPECT_TRUE(parsed.header.masked);
    EXPECT_EQ(parsed.header.opcode, websocket::websocketOpcode::binary);
    EXPECT_EQ(parsed.header.mask, key);
    ASSERT_EQ(parsed.header.payloadLength, size);
    // Nothing may follow the payload. For 126 bytes the header takes 2 + 2 + 4 = 8, and the whole
    // frame 134.
    ASSERT_EQ(parsed.header.headerSize + size, out.size());
    bytes body(out.begin() + static_cast<std::ptrdiff_t>(parsed.header.headerSize), out.end());
    websocket::unmaskWebsocketPayload(body, parsed.header.mask, 0);
    EXPECT_EQ(body, payload) << size;
  }
}

TEST(ClientFrames, WordMaskingMatchesTheBytewiseRuleAtAnyAlignment) {
  const std::array<std::uint8_t, 4> key = {0xA1, 0x02, 0xF3, 0x44};
  const bytes source = countingPayload(100);
  // Offsets 0 to 7 put the source at every position within an 8-byte word. The largest case ends
  // at 7 + 90 = 97, inside the 100 source bytes.
  for (std::size_t offset = 0; offset < 8; ++offset) {
    for (std::size_t size : {0, 3, 8, 15, 16, 17, 90}) {
      const auto src = std::span(source).subspan(offset, size);
      bytes dst(size + 1, 0xEE);
      // The target starts one byte into its buffer, so source and target are mostly aligned
      // differently, and the 0xEE in front shows a write that begins too early.
      maskInto(std::span(dst).subspan(1, size), src, key);
      for (std::size_t i = 0; i < size; ++i) {
        // The key position counts from the start of the payload, not from the memory address;
        // masking by words must keep that for the leftover bytes too, such as the 17th byte of 17,
        // which takes key[0].
        ASSERT_EQ(dst[i + 1], src[i] ^ key[i % 4]) << "offset " << offset << " size " << size << " at " << i;
      }
      EXPECT_EQ(dst[0], 0xEE);
    }
  }
}

}  // namespace
}  // namespace tamrinet::testsupport
