// The frame codec against hand-written bytes: every rule a server applies to a client header,
// the length encodings at their edges, close payloads, and unmasking at any offset.
#include "websocket/websocket_frame.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tamrinet::websocket {
namespace {

using bytes = std::vector<std::uint8_t>;

// Appends the same key, 11 22 33 44, that the length test later expects back. It does not set the
// mask bit: a caller must already have 0x80 in the second byte, or the four bytes are no part of
// the header.
bytes withMask(bytes header) {
  for (std::uint8_t b : {0x11, 0x22, 0x33, 0x44}) header.push_back(b);
  return header;
}

TEST(WebsocketFrameHeader, EachClientRuleIsAProtocolError) {
  struct testCase {
    const char* name;
    bytes header;
    bool messageOpen;
    // Counted from the start of the header: 1 when the first byte alone breaks a rule, 2 when the
    // mask bit or the 7-bit length does, 10 when the 64-bit length has to be complete.
    std::size_t decidedAfter;  // bytes that already show the violation
  };
  // The first byte is fin, three reserved bits and a 4-bit opcode, so 0xC2 is fin + rsv1 + opcode
  // 2. In the second byte 0x80 is the mask bit: 0xFE is masked with length code 126, which is
  // already too long for a ping whatever the extended length says.
  const testCase cases[] = {
      {"rsv1", withMask({0xC2, 0x80}), false, 1},
      {"rsv2", withMask({0xA2, 0x80}), false, 1},
      {"rsv3", withMask({0x92, 0x80}), false, 1},
      {"opcode 3", withMask({0x83, 0x80}), false, 1},
      {"opcode 7", withMask({0x87, 0x80}), false, 1},
      {"opcode 11", withMask({0x8B, 0x80}), false, 1},
      {"opcode 15", withMask({0x8F, 0x80}), false, 1},
      {"unmasked binary", {0x82, 0x05}, false, 2},
      {"unmasked close", {0x88, 0x00}, false, 2},
      {"ping not final", withMask({0x09, 0x80}), false, 1},
      {"close not final", withMask({0x08, 0x80}), false, 1},
      {"ping of 126 bytes", withMask({0x89, 0xFE, 0x00, 0x7E}), false, 2},
      {"close with 64-bit length", withMask({0x88, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0x10}), false, 2},
      {"64-bit length with high bit", withMask({0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 1}), false, 10},
      {"continuation without message", withMask({0x80, 0x80}), false, 1},
      {"text inside a message", withMask({0x81, 0x80}), true, 1},
      {"binary inside a message", withMask({0x02, 0x80}), true, 1},
  };
  for (const auto& c : cases) {
    auto parsed = websocket::parseWebsocketFrameHeader(c.header, c.messageOpen);
    EXPECT_EQ(parsed.status, websocket::websocketParseStatus::protocolError) << c.name;
    EXPECT_FALSE(parsed.problem.empty()) << c.name;
    // Feeds every non-empty proper prefix, so an error must be reported neither late nor early.
    // For the 64-bit length with its high bit set, 9 bytes still give needMore and 10 give
    // protocolError, though the key has not arrived.
    for (std::size_t n = 1; n < c.header.size(); ++n) {
      auto prefix = websocket::parseWebsocketFrameHeader(std::span(c.header).first(n), c.messageOpen);
      auto want = n < c.decidedAfter ? websocket::websocketParseStatus::needMore : websocket::websocketParseStatus::protocolError;
      EXPECT_EQ(prefix.status, want) << c.name << " with " << n << " bytes";
    }
  }
}

TEST(WebsocketFrameHeader, LengthEncodingsAtTheirEdges) {
  struct testCase {
    bytes header;
    std::uint64_t length;
    std::size_t size;
  };
  // The header size is 2 + extended length + 4 for the key: 6, 8 or 14 bytes. Without the mask bit
  // 0xFD is the length 125 itself, 0xFE announces a 16-bit length and 0xFF a 64-bit one.
  // 0x7FFFFFFFFFFFFFFF is the largest length whose high bit is clear.
  const testCase cases[] = {
      {withMask({0x82, 0x80}), 0, 6},
      {withMask({0x82, 0xFD}), 125, 6},
      {withMask({0x82, 0xFE, 0x00, 0x7E}), 126, 8},
      {withMask({0x82, 0xFE, 0xFF, 0xFF}), 65535, 8},
      {withMask({0x82, 0xFF, 0, 0, 0, 0, 0, 1, 0x00, 0x00}), 65536, 14},
      {withMask({0x82, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), 0x7FFFFFFFFFFFFFFFull, 14},
      // A longer encoding than needed is taken as it comes.
      {withMask({0x82, 0xFE, 0x00, 0x05}), 5, 8},
  };
  for (const auto& c : cases) {
    auto parsed = websocket::parseWebsocketFrameHeader(c.header, false);
    ASSERT_EQ(parsed.status, websocket::websocketParseStatus::header) << c.length;
    EXPECT_EQ(parsed.header.payloadLength, c.length);
    EXPECT_EQ(parsed.header.headerSize, c.size);
    EXPECT_TRUE(parsed.header.fin);
    EXPECT_EQ(parsed.header.opcode, websocket::websocketOpcode::binary);
    EXPECT_EQ(parsed.header.mask, (std::array<std::uint8_t, 4>{0x11, 0x22, 0x33, 0x44}));
    // A header counts as parsed only once the last key byte is there, so all shorter prefixes, the
    // empty one included, must ask for more. Even the frame of length 0 needs all 6 bytes.
    for (std::size_t n = 0; n < c.header.size(); ++n) {
      EXPECT_EQ(websocket::parseWebsocketFrameHeader(std::span(c.header).first(n), false).status,
                websocket::websocketParseStatus::needMore)
          << c.length << " with " << n << " bytes";
    }
  }
}

TEST(WebsocketFrameHeader, FragmentsAndControlFramesInTheirPlaces) {
  struct testCase {
    bytes header;
    bool messageOpen;
    websocket::websocketOpcode opcode;
    bool fin;
  };
  // Only headers are given, though 0x83 announces 3 payload bytes: parsing does not wait for the
  // payload. The last three rows show that control frames are accepted while a message is open,
  // where a new text or binary frame is refused.
  const testCase cases[] = {
      {withMask({0x01, 0x83}), false, websocket::websocketOpcode::text, false},  // first fragment
      {withMask({0x00, 0x83}), true, websocket::websocketOpcode::continuation, false},
      {withMask({0x80, 0x83}), true, websocket::websocketOpcode::continuation, true},
      {withMask({0x89, 0x81}), true, websocket::websocketOpcode::ping, true},  // between fragments
      {withMask({0x8A, 0xFD}), true, websocket::websocketOpcode::pong, true},
      {withMask({0x88, 0x82}), true, websocket::websocketOpcode::close, true},
  };
  for (const auto& c : cases) {
    auto parsed = websocket::parseWebsocketFrameHeader(c.header, c.messageOpen);
    ASSERT_EQ(parsed.status, websocket::websocketParseStatus::header) << parsed.problem;
    EXPECT_EQ(parsed.header.opcode, c.opcode);
    EXPECT_EQ(parsed.header.fin, c.fin);
  }
}

TEST(WebsocketFrameLayout, SkipsWhatTheClientRulesRefuse) {
  // Unmasked, reserved bits, unknown opcode: the layout still tells how far to skip.
  auto unmasked = websocket::parseWebsocketFrameLayout(bytes{0xF3, 0x7E, 0x01, 0x00});
  // 0xF3 is fin, all three reserved bits and opcode 3. 0x7E has no mask bit and announces a 16-bit
  // length, 0x0100 = 256. With no key to count, the header ends after 2 + 2 = 4 bytes.
  ASSERT_EQ(unmasked.status, websocket::websocketParseStatus::header);
  EXPECT_EQ(unmasked.header.headerSize, 4u);
  EXPECT_EQ(unmasked.header.payloadLength, 256u);
  // The high bit of a 64-bit length stays an error even in this lenient parse.
  EXPECT_EQ(websocket::parseWebsocketFrameLayout(bytes{0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}).status,
            websocket::websocketParseStatus::protocolError);
}

TEST(WebsocketClosePayload, StatusCodesAndReasons) {
  struct testCase {
    bytes payload;
    bool valid;
    std::uint16_t failStatus;
  };
  // Puts the status first in network byte order, so 1000 (0x03E8) becomes 03 E8, followed by the
  // raw reason bytes.
  auto status = [](std::uint16_t code, std::string reason = "") {
    bytes b{static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
    b.insert(b.end(), reason.begin(), reason.end());
    return b;
  };
  // A vector, because the loops below add one row per status code. In the reasons, c3 a9 is a
  // whole "é", c3 alone is cut short, and ed a0 80 encodes a surrogate, which UTF-8 forbids. Bad
  // text fails with 1007, a bad status or size with 1002.
  std::vector<testCase> cases = {
      {{}, true, 0},
      {{0x03}, false, 1002},  // one byte: half a status
      {status(1000, "bye"), true, 0},
      {status(1000, "caf\xc3\xa9"), true, 0},
      {status(1000, "caf\xc3"), false, 1007},
      {status(1000, "\xed\xa0\x80"), false, 1007},
  };
  for (std::uint16_t ok : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 1014,
                           3000, 3999, 4000, 4999}) {
    cases.push_back({status(ok), true, 0});
  }
  // These sit at the edges of the accepted ranges and in the gaps between them: 999 and 5000 lie
  // just outside, 1004 to 1006 between 1003 and 1007, 2999 just below 3000.
  for (std::uint16_t bad : {0, 999, 1004, 1005, 1006, 1015, 1016, 2000, 2999, 5000, 65535}) {
    cases.push_back({status(bad), false, 1002});
  }
  for (const auto& c : cases) {
    auto close = websocket::parseWebsocketClosePayload(c.payload);
    const std::string shown(c.payload.begin(), c.payload.end());
    EXPECT_EQ(close.valid, c.valid) << shown;
    // The status and reason are compared only for a valid payload, failStatus and problem only for
    // an invalid one.
    if (c.valid) {
      EXPECT_EQ(close.hasStatus, !c.payload.empty());
      if (close.hasStatus) {
        EXPECT_EQ(close.status, c.payload[0] << 8 | c.payload[1]);
      }
      // The size check also keeps substr(2) from throwing on the empty payload.
      EXPECT_EQ(close.reason, c.payload.size() > 2 ? shown.substr(2) : "");
    } else {
      EXPECT_EQ(close.failStatus, c.failStatus) << shown;
      EXPECT_FALSE(close.problem.empty());
    }
  }
}

TEST(WebsocketClosePayload, ErrorTextNamesStatusAndReason) {
  auto text = [](bytes payload) { return websocket::websocketCloseText(websocket::parseWebsocketClosePayload(payload)); };
  // 0x03E8 is 1000 and 0x0FA0 is 4000. A code without a known name gets no parentheses, and
  // without a reason the last colon is left out.
  EXPECT_EQ(text({0x03, 0xE8, 'b', 'y', 'e'}), "websocket: close 1000 (normal): bye");
  EXPECT_EQ(text({0x03, 0xE9}), "websocket: close 1001 (going away)");
  EXPECT_EQ(text({0x0F, 0xA0, 'x'}), "websocket: close 4000: x");
  EXPECT_EQ(text({}), "websocket: close without status");
}

TEST(WebsocketUnmask, MatchesByteByByteAtEveryOffsetAndAlignment) {
  // The fixed seed gives the same bytes on each run, so a failing combination can be repeated.
  std::mt19937 random(17);
  const std::array<std::uint8_t, 4> mask{0xA1, 0x5B, 0x0F, 0xE7};
  for (std::size_t length = 0; length <= 40; ++length) {
    // Offsets 0 to 7 go round the 4-byte key twice, which shows that the offset is reduced modulo
    // 4 and need not be below it.
    for (std::uint64_t offset = 0; offset < 8; ++offset) {
      for (std::size_t misalign = 0; misalign < 3; ++misalign) {
        bytes storage(length + misalign);
        for (auto& b : storage) b = static_cast<std::uint8_t>(random());
        bytes want(storage.begin() + misalign, storage.end());
        // The expected bytes are taken from a copy before the in-place call changes the storage.
        // At offset 6 the first byte uses mask[6 % 4], that is 0x0F.
        for (std::size_t i = 0; i < want.size(); ++i) want[i] ^= mask[(offset + i) % 4];
        // Starting 0, 1 or 2 bytes into the storage gives the call differently aligned addresses,
        // which matters to code that works on whole words.
        std::span<std::uint8_t> data(storage.data() + misalign, length);
        websocket::unmaskWebsocketPayload(data, mask, offset);
        ASSERT_EQ(bytes(data.begin(), data.end()), want)
            << "length " << length << " offset " << offset << " misalign " << misalign;
      }
    }
  }
}

TEST(WebsocketServerFrames, HeaderBytesForEachLengthEncoding) {
  struct testCase {
    websocket::websocketOpcode opcode;
    std::uint64_t length;
    bytes want;
  };
  // Server headers carry neither mask bit nor key, so they take 2, 4 or 10 bytes. The shortest
  // encoding is expected: 125 fits the second byte, 126 moves to 16 bits, 65536 to 64 bits.
  const testCase cases[] = {
      {websocket::websocketOpcode::binary, 0, {0x82, 0x00}},
      {websocket::websocketOpcode::binary, 125, {0x82, 0x7D}},
      {websocket::websocketOpcode::binary, 126, {0x82, 0x7E, 0x00, 0x7E}},
      {websocket::websocketOpcode::binary, 65535, {0x82, 0x7E, 0xFF, 0xFF}},
      {websocket::websocketOpcode::binary, 65536, {0x82, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0}},
      {websocket::websocketOpcode::binary, 0x0102030405ull, {0x82, 0x7F, 0, 0, 0, 1, 2, 3, 4, 5}},
      {websocket::websocketOpcode::close, 2, {0x88, 0x02}},
      {websocket::websocketOpcode::pong, 5, {0x8A, 0x05}},
  };
  for (const auto& c : cases) {
    auto h = websocket::buildWebsocketHeader(c.opcode, c.length);
    // Both iterators must come from the same object, hence the named h rather than two calls to
    // the builder.
    EXPECT_EQ(bytes(h.view().begin(), h.view().end()), c.want) << c.length;
  }
}

TEST(WebsocketServerFrames, CloseFrameCarriesStatusAndWholeRunesOfTheReason) {
  auto frame = websocket::buildWebsocketCloseFrame(1009, "read limited at 1048577 bytes");
  const std::string reason = "read limited at 1048577 bytes";
  bytes want(reason.begin(), reason.end());
  // 0x03F1 is 1009. The length byte counts the two status bytes and the 29 of the reason, 31 in
  // all.
  const bytes head{0x88, static_cast<std::uint8_t>(2 + reason.size()), 0x03, 0xF1};
  want.insert(want.begin(), head.begin(), head.end());
  EXPECT_EQ(bytes(frame.view().begin(), frame.view().end()), want);

  // 122 ASCII bytes and a two-byte rune: the rune does not fit in 123 bytes and goes whole.
  const std::string tooLong = std::string(122, 'a') + "\xc3\xa9";
  auto cut = websocket::buildWebsocketCloseFrame(1000, tooLong);
  // A control payload holds at most 125 bytes, 2 of them for the status. The reason has 122 + 2 =
  // 124 bytes, one too many, so 122 remain: a 2-byte header, 2 of status and 122 of text make 126,
  // and the length byte says 124.
  ASSERT_EQ(cut.size, 2u + 2 + 122);
  EXPECT_EQ(cut.bytes[1], 124);
  // Skips the 2-byte header and parses the payload back, which would fail with 1007 had the cut
  // left half a rune.
  auto parsed = websocket::parseWebsocketClosePayload(cut.view().subspan(2));
  EXPECT_TRUE(parsed.valid);
  EXPECT_EQ(parsed.reason, std::string(122, 'a'));

  const bytes ping{'p', 'i', 'n', 'g'};
  auto pong = websocket::buildWebsocketControlFrame(websocket::websocketOpcode::pong, ping);
  EXPECT_EQ(bytes(pong.view().begin(), pong.view().end()), (bytes{0x8A, 4, 'p', 'i', 'n', 'g'}));
}

}  // namespace
}  // namespace tamrinet::websocket
