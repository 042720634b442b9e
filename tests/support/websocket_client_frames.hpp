// RFC 6455 framing from the client's side, shared by the unit tests and the TAP bridge: a writer
// of the frames a client sends (always masked, section 5.3, unless a test breaks the rules on
// purpose) and two readers of the frames a server sends (never masked, section 5.1): a strict
// one for the bridge, and one that takes a frame as it is, for tests that check what the server
// put in it. No extension is ever negotiated. Written from the RFC alone, apart from the
// gateway's framing code (src/websocket), so that the two check each other. Pure: no I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tamrinet::testsupport {

namespace wsOpcode {
inline constexpr std::uint8_t continuation = 0x0;
inline constexpr std::uint8_t text = 0x1;
inline constexpr std::uint8_t binary = 0x2;
inline constexpr std::uint8_t close = 0x8;
inline constexpr std::uint8_t ping = 0x9;
inline constexpr std::uint8_t pong = 0xA;
}  // namespace wsOpcode

// Close codes of RFC 6455 section 7.4.1 the client sends.
namespace wsCloseCode {
inline constexpr std::uint16_t normal = 1000;
inline constexpr std::uint16_t protocolError = 1002;
inline constexpr std::uint16_t unsupportedData = 1003;
inline constexpr std::uint16_t tooBig = 1009;
}  // namespace wsCloseCode

inline constexpr std::size_t clientHeaderLimit = 14;     // 2 + 8 (64-bit length) + 4 (mask key)
inline constexpr std::size_t controlPayloadLimit = 125;  // section 5.5

// What a client frame's first bytes say; the defaults are the only ones RFC 6455 allows a
// client that negotiated no extension to send whole messages with.
struct clientFrameOptions {
  bool fin = true;
  bool masked = true;
  std::uint8_t rsv = 0;  // the three RSV bits, 0..7
};

// Writes a client frame (header, then the payload, masked with `key` when options.masked) at the
// front of `out`, which holds at least clientHeaderLimit + payload.size() bytes; gives the
// frame's size.
std::size_t writeClientFrame(std::span<std::uint8_t> out, std::uint8_t opcode,
                             std::span<const std::uint8_t> payload, std::array<std::uint8_t, 4> key,
                             clientFrameOptions options = {});

// dst[i] = src[i] ^ key[i % 4], eight bytes at a time; dst and src have the same size.
void maskInto(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src,
              std::array<std::uint8_t, 4> key);

// A close frame's payload: the code in two bytes, then the reason.
std::vector<std::uint8_t> closePayload(std::uint16_t code, std::string_view reason = "");

struct serverFrame {
  bool final = false;
  std::uint8_t rsv = 0;
  std::uint8_t opcode = 0;
  bool masked = false;
  std::span<const std::uint8_t> payload;  // into the bytes given to the reader, as sent
  std::size_t wireSize = 0;               // header and payload
};

// The frame at the front of `bytes` as it is, nothing checked (a mask key is skipped, the payload
// left masked); nothing until all of it has arrived.
std::optional<serverFrame> readFrameAsSent(std::span<const std::uint8_t> bytes);

struct serverFrameRead {
  enum class outcome { frame, needMore, fault };
  outcome what = outcome::needMore;
  serverFrame frame;            // frame
  std::size_t needed = 0;       // needMore: the least the buffer must hold to go on
  std::uint16_t closeCode = 0;  // fault: the code to close with
  std::string_view reason;      // fault: why, also the close reason
};

// The server frame at the front of `bytes`, checked as a client must. A data frame whose
// payload exceeds payloadLimit is a fault (1009) before its payload arrives; fragments are
// refused (1003): the gateway sends every message as one final frame.
serverFrameRead readServerFrame(std::span<const std::uint8_t> bytes, std::size_t payloadLimit);

}  // namespace tamrinet::testsupport
