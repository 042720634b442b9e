/*
 * Turns raw bytes into frame headers and close payloads, and builds the frames that go back.
 * Parsing a client header runs in two steps: the protocol rules are checked on the first one or
 * two bytes, then the layout is decoded, and a caller that only skips frames can use the layout
 * step alone. Nothing is kept between calls, so a header that is still incomplete is parsed again
 * from its first byte once more has arrived. Whether a fragmented message is open is therefore the
 * caller's to track and pass in.
 */
#include "websocket/websocket_frame.hpp"

#include <algorithm>
#include <cstring>

#include "common/utf8_validator.hpp"

namespace tamrinet::websocket {

namespace {

using parseStatus = websocketParseStatus;

// Stores only a view of the text, so callers must pass one that outlives the result; the callers
// here pass string literals.
websocketHeaderParse failed(std::string_view problem) {
  websocketHeaderParse out;
  out.status = parseStatus::protocolError;
  out.problem = problem;
  return out;
}

// Opcodes 0x3-0x7 and 0xB-0xF are reserved by the RFC and refused.
bool knownOpcode(std::uint8_t op) {
  return op <= 0x2 || (op >= 0x8 && op <= 0xA);
}

// The section 5.2 rules a server applies to what the first two bytes show.
std::string_view firstBytesProblem(std::span<const std::uint8_t> bytes, bool messageOpen) {
  // Needs at least one byte; parseWebsocketFrameHeader returns before this on empty input.
  const std::uint8_t b0 = bytes[0];
  const bool fin = (b0 & 0x80) != 0;
  const std::uint8_t op = b0 & 0x0F;
  if ((b0 & 0x70) != 0) return "reserved bits set";
  if (!knownOpcode(op)) return "unknown opcode";
  const bool control = (op & 0x8) != 0;
  if (control && !fin) return "fragmented control frame";
  if (!control) {
    // Control frames skip this pair of checks because they may arrive between the fragments of a
    // message.
    if (op == 0x0 && !messageOpen) return "continuation frame without a message";
    if (op != 0x0 && messageOpen) return "new message inside a fragmented message";
  }
  // An empty text means no problem so far, so a lone good first byte goes on to the layout step,
  // which asks for more.
  if (bytes.size() < 2) return {};
  const std::uint8_t b1 = bytes[1];
  // Section 5.1: a server closes the connection on an unmasked client frame.
  if ((b1 & 0x80) == 0) return "unmasked client frame";
  // The length markers 126 and 127 exceed 125 too, so a control frame with an extended length is
  // refused before those length bytes arrive.
  if (control && (b1 & 0x7F) > websocketMaxControlPayload) return "control frame too long";
  return {};
}

std::uint16_t bigEndian16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

}  // namespace

websocketHeaderParse parseWebsocketFrameLayout(std::span<const std::uint8_t> bytes) {
  websocketHeaderParse out;
  // The default status is needMore, so each early return of `out` asks for more bytes; the header
  // may be partly filled by then and must not be used.
  if (bytes.size() < 2) return out;
  websocketFrameHeader& h = out.header;
  h.fin = (bytes[0] & 0x80) != 0;
  h.opcode = static_cast<websocketOpcode>(bytes[0] & 0x0F);
  h.masked = (bytes[1] & 0x80) != 0;
  const std::uint8_t len7 = bytes[1] & 0x7F;
  std::size_t size = 2;
  if (len7 == 126) {
    if (bytes.size() < 4) return out;
    h.payloadLength = bigEndian16(&bytes[2]);
    size = 4;
  } else if (len7 == 127) {
    if (bytes.size() < 10) return out;
    // Section 5.2: the most significant bit of a 64-bit length must be 0.
    if ((bytes[2] & 0x80) != 0) return failed("payload length out of range");
    std::uint64_t length = 0;
    // Network byte order: each step moves the earlier bytes up by eight bits, so bytes ending in
    // 01 02 give 0x0102 = 258.
    for (std::size_t i = 2; i < 10; ++i) length = length << 8 | bytes[i];
    h.payloadLength = length;
    size = 10;
  } else {
    h.payloadLength = len7;
  }
  // A longer encoding than needed is accepted: section 5.2 puts the minimal encoding on the
  // sender, and rejecting it would protect nothing.
  if (h.masked) {
    // The mask belongs to the header: a masked frame with a 16-bit length needs 4 + 4 = 8 bytes
    // before it counts as complete.
    if (bytes.size() < size + 4) return out;
    std::memcpy(h.mask.data(), &bytes[size], 4);
    size += 4;
  }
  h.headerSize = size;
  out.status = parseStatus::header;
  return out;
}

websocketHeaderParse parseWebsocketFrameHeader(std::span<const std::uint8_t> bytes, bool messageOpen) {
  if (bytes.empty()) return {};
  // The rules go first so that a violation wins over needMore; a single byte with a reserved bit
  // set already fails.
  if (auto problem = firstBytesProblem(bytes, messageOpen); !problem.empty()) return failed(problem);
  return parseWebsocketFrameLayout(bytes);
}

bool isValidReceivedCloseStatus(std::uint16_t status) {
  if (status >= 1000 && status <= 1003) return true;
  if (status >= 1007 && status <= 1014) return true;
  return status >= 3000 && status <= 4999;
}

websocketClosePayload parseWebsocketClosePayload(std::span<const std::uint8_t> payload) {
  websocketClosePayload out;
  // Preset for the early returns below. An empty payload also leaves with this value, so `valid`
  // decides, not failStatus.
  out.failStatus = websocketStatus::protocolError;
  if (payload.empty()) {
    out.valid = true;
    return out;
  }
  if (payload.size() == 1) {
    out.problem = "close frame with a one-byte payload";
    return out;
  }
  // Set before the check, so a refused code stays readable here while hasStatus remains false.
  out.status = bigEndian16(payload.data());
  if (!isValidReceivedCloseStatus(out.status)) {
    out.problem = "invalid close status";
    return out;
  }
  auto reason = payload.subspan(2);
  if (!common::isValidUtf8(reason)) {
    out.failStatus = websocketStatus::invalidPayload;
    out.problem = "close reason is not valid utf-8";
    return out;
  }
  // The reason points into `payload` and is usable only as long as those bytes stay in place and
  // unchanged.
  out.reason = std::string_view(reinterpret_cast<const char*>(reason.data()), reason.size());
  out.hasStatus = true;
  out.valid = true;
  out.failStatus = 0;
  return out;
}

namespace {

// Codes without a name, such as those from 3000 up, give an empty text, and websocketCloseText
// then leaves out the parentheses.
std::string_view statusName(std::uint16_t status) {
  switch (status) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension";
    case 1011: return "internal error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    case 1014: return "bad gateway";
    default: return {};
  }
}

}  // namespace

std::string websocketCloseText(const websocketClosePayload& close) {
  if (!close.hasStatus) return "websocket: close without status";
  std::string text = "websocket: close " + std::to_string(close.status);
  if (auto name = statusName(close.status); !name.empty()) text.append(" (").append(name).append(")");
  if (!close.reason.empty()) text.append(": ").append(close.reason);
  return text;
}

void unmaskWebsocketPayload(std::span<std::uint8_t> data, std::array<std::uint8_t, 4> mask,
                            std::uint64_t offset) {
  // The mask as it applies from data[0] on, repeated to eight bytes: then every aligned group of
  // eight payload bytes is one XOR.
  std::uint8_t rotated[8];
  // With offset 5 the sequence starts at mask[1] and runs 1, 2, 3, 0, 1, 2, 3, 0. Eight is a
  // multiple of four, so the same key fits every following group.
  for (std::size_t i = 0; i < 8; ++i) rotated[i] = mask[(offset + i) % 4];
  std::uint64_t key;
  std::memcpy(&key, rotated, 8);
  std::uint8_t* p = data.data();
  std::size_t n = data.size();
  while (n >= 8) {
    std::uint64_t word;
    // Copying through memcpy allows any alignment of `p`, and since key and data are loaded alike,
    // the host's byte order does not matter.
    std::memcpy(&word, p, 8);
    word ^= key;
    std::memcpy(p, &word, 8);
    p += 8;
    n -= 8;
  }
  // At most seven bytes are left, and `p` has moved by a multiple of eight, so rotated[0] is again
  // the right first byte.
  for (std::size_t i = 0; i < n; ++i) p[i] ^= rotated[i];
}

websocketServerHeader buildWebsocketHeader(websocketOpcode opcode, std::uint64_t payloadLength) {
  websocketServerHeader h;
  // 0x80 is the final-frame bit; a binary frame starts with 0x82.
  h.bytes[0] = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(opcode));
  if (payloadLength <= 125) {
    // Lengths up to 125 leave the top bit, the mask flag, clear, as do the markers 126 and 127
    // below.
    h.bytes[1] = static_cast<std::uint8_t>(payloadLength);
    h.size = 2;
  } else if (payloadLength <= 0xFFFF) {
    h.bytes[1] = 126;
    // High byte first: a length of 300 is sent as 0x01 0x2C.
    h.bytes[2] = static_cast<std::uint8_t>(payloadLength >> 8);
    h.bytes[3] = static_cast<std::uint8_t>(payloadLength);
    h.size = 4;
  } else {
    h.bytes[1] = 127;
    for (std::size_t i = 0; i < 8; ++i) {
      h.bytes[2 + i] = static_cast<std::uint8_t>(payloadLength >> (56 - 8 * i));
    }
    h.size = 10;
  }
  return h;
}

websocketControlFrame buildWebsocketControlFrame(websocketOpcode opcode,
                                                 std::span<const std::uint8_t> payload) {
  websocketControlFrame f;
  // The cap keeps the length within the one-byte form and the copy within the array.
  const std::size_t n = std::min(payload.size(), websocketMaxControlPayload);
  f.bytes[0] = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(opcode));
  f.bytes[1] = static_cast<std::uint8_t>(n);
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (n != 0) std::memcpy(&f.bytes[2], payload.data(), n);
  f.size = 2 + n;
  return f;
}

websocketControlFrame buildWebsocketCloseFrame(std::uint16_t status, std::string_view reason) {
  constexpr std::size_t room = websocketMaxControlPayload - 2;
  if (reason.size() > room) {
    // reason[cut] is the first byte dropped, and it exists because the reason is longer than
    // `room`. If a three-byte rune covers bytes 122 to 124, byte 123 is a continuation byte, so
    // cut falls to 122 and the whole rune goes.
    std::size_t cut = room;
    // Back up over continuation bytes so that no rune is split.
    while (cut > 0 && (static_cast<std::uint8_t>(reason[cut]) & 0xC0) == 0x80) --cut;
    reason = reason.substr(0, cut);
  }
  std::array<std::uint8_t, websocketMaxControlPayload> payload{};
  payload[0] = static_cast<std::uint8_t>(status >> 8);
  payload[1] = static_cast<std::uint8_t>(status);
  if (!reason.empty()) std::memcpy(&payload[2], reason.data(), reason.size());
  // Status and reason together are at most 2 + 123 = 125 bytes, so the control frame builder cuts
  // nothing more.
  return buildWebsocketControlFrame(websocketOpcode::close,
                                    std::span<const std::uint8_t>(payload.data(), 2 + reason.size()));
}

}  // namespace tamrinet::websocket
