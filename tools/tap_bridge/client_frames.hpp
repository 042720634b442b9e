// RFC 6455 framing from the client's side: a reader of the frames a server sends (never masked,
// section 5.1) and a writer of the frames a client sends (always masked, section 5.3). No
// extension is ever negotiated, so any reserved bit is a fault. Written from the RFC alone, apart
// from the gateway's framing code, so that the two check each other.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tamrinet::tools {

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

inline constexpr std::size_t clientHeaderLimit = 14;   // 2 + 8 (64-bit length) + 4 (mask key)
inline constexpr std::size_t controlPayloadLimit = 125;  // section 5.5

struct serverFrame {
  bool final = false;
  std::uint8_t opcode = 0;
  std::span<const std::uint8_t> payload;  // into the bytes given to the reader
  std::size_t wireSize = 0;               // header and payload
};

struct serverFrameRead {
  enum class outcome { frame, needMore, fault };
  outcome what = outcome::needMore;
  serverFrame frame;            // frame
  std::size_t needed = 0;       // needMore: the least the buffer must hold to go on
  std::uint16_t closeCode = 0;  // fault: the code to close with
  std::string_view reason;      // fault: why, also the close reason
};

// The server frame at the front of `bytes`. A data frame whose payload exceeds payloadLimit is a
// fault (1009) before its payload arrives; fragments are refused (1003): the gateway sends every
// frame as one final message.
serverFrameRead readServerFrame(std::span<const std::uint8_t> bytes, std::size_t payloadLimit);

// Writes a final client frame (header, then the payload masked with `key`) at the front of `out`,
// which holds at least clientHeaderLimit + payload.size() bytes; gives the frame's size.
std::size_t writeClientFrame(std::span<std::uint8_t> out, std::uint8_t opcode,
                             std::span<const std::uint8_t> payload, std::array<std::uint8_t, 4> key);

// dst[i] = src[i] ^ key[i % 4], eight bytes at a time; dst and src have the same size.
void maskInto(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src, std::array<std::uint8_t, 4> key);

}  // namespace tamrinet::tools
