// The WebSocket frame codec of the server end (RFC 6455 section 5): the client's frame headers
// with every check a server owes them, close payloads (sections 5.5.1 and 7.4), unmasking
// (section 5.3) and the unmasked frames we send. No extension is ever negotiated, so the RSV
// bits must be zero.
//
// Pure: no I/O, no allocation except for error texts, no <expected> (the fuzz target builds it
// with clang 14). Problems are fixed lower-case texts, used both in the read's error and as the
// reason of the close frame that answers them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tamrinet::websocket {

enum class websocketOpcode : std::uint8_t {
  continuation = 0x0,
  text = 0x1,
  binary = 0x2,
  close = 0x8,
  ping = 0x9,
  pong = 0xA,
};

inline constexpr std::size_t websocketMaxHeaderSize = 14;      // 2 + 8 (length) + 4 (mask)
inline constexpr std::size_t websocketMaxControlPayload = 125;  // section 5.5

// Close status codes (section 7.4.1) that we send or name.
namespace websocketStatus {
inline constexpr std::uint16_t normal = 1000;
inline constexpr std::uint16_t protocolError = 1002;
inline constexpr std::uint16_t invalidPayload = 1007;
inline constexpr std::uint16_t messageTooBig = 1009;
}  // namespace websocketStatus

struct websocketFrameHeader {
  bool fin = false;
  websocketOpcode opcode = websocketOpcode::continuation;
  bool masked = false;
  std::array<std::uint8_t, 4> mask{};
  std::uint64_t payloadLength = 0;
  std::size_t headerSize = 0;  // bytes before the payload

  bool isControl() const { return (static_cast<std::uint8_t>(opcode) & 0x8) != 0; }
};

enum class websocketParseStatus { needMore, header, protocolError };

struct websocketHeaderParse {
  websocketParseStatus status = websocketParseStatus::needMore;
  websocketFrameHeader header;          // when status is header
  std::string_view problem;             // when status is protocolError
};

// A client frame header from the start of `bytes`. `messageOpen`: a fragmented data message has
// begun and waits for its continuation frames. A violation that the first bytes already show is
// reported even when the rest of the header has not arrived.
websocketHeaderParse parseWebsocketFrameHeader(std::span<const std::uint8_t> bytes, bool messageOpen);

// Only the layout of a header (its size and the payload's length), none of the client rules: for
// skipping frames while waiting for the client's close. The one error left is a 64-bit length with
// its high bit set, after which nothing can be skipped.
websocketHeaderParse parseWebsocketFrameLayout(std::span<const std::uint8_t> bytes);

// A close frame's payload: nothing, or a status code and a UTF-8 reason.
struct websocketClosePayload {
  bool valid = false;
  bool hasStatus = false;
  std::uint16_t status = 0;
  std::string_view reason;
  // When not valid: the close status that answers it (1002, or 1007 for a reason that is not
  // UTF-8) and the problem.
  std::uint16_t failStatus = 0;
  std::string_view problem;
};

websocketClosePayload parseWebsocketClosePayload(std::span<const std::uint8_t> payload);

// Whether a peer may send the status code (section 7.4.2 and the IANA registry): 1000-1003,
// 1007-1014 and 3000-4999. 1004 is reserved, 1005, 1006 and 1015 must never be on the wire,
// 1016-2999 are reserved for later revisions, and neither range below 1000 nor above 4999 exists.
bool isValidReceivedCloseStatus(std::uint16_t status);

// The read's error text for a received close: "websocket: close 1000 (normal): bye".
std::string websocketCloseText(const websocketClosePayload& close);

// XORs `data` with the mask, where data[0] is byte `offset` of the payload (section 5.3).
void unmaskWebsocketPayload(std::span<std::uint8_t> data, std::array<std::uint8_t, 4> mask,
                            std::uint64_t offset);

// The header of a server frame: final, unmasked, shortest length encoding.
struct websocketServerHeader {
  std::array<std::uint8_t, 10> bytes{};
  std::size_t size = 0;
  std::span<const std::uint8_t> view() const { return {bytes.data(), size}; }
};

websocketServerHeader buildWebsocketHeader(websocketOpcode opcode, std::uint64_t payloadLength);

// A whole server control frame (header and at most 125 bytes of payload) in one small array.
struct websocketControlFrame {
  std::array<std::uint8_t, 2 + websocketMaxControlPayload> bytes{};
  std::size_t size = 0;
  std::span<const std::uint8_t> view() const { return {bytes.data(), size}; }
};

// `payload` beyond 125 bytes is cut off; callers pass payloads a client frame carried, which the
// header checks already held to that size.
websocketControlFrame buildWebsocketControlFrame(websocketOpcode opcode,
                                                 std::span<const std::uint8_t> payload);

// A close frame with a status and a reason; the reason is cut to the 123 bytes that fit, at a
// UTF-8 rune boundary.
websocketControlFrame buildWebsocketCloseFrame(std::uint16_t status, std::string_view reason);

}  // namespace tamrinet::websocket
