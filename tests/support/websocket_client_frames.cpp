/*
 * Writes WebSocket frames as a client and reads the frames a server sends back, working on buffers
 * the caller owns. Both readers get the header's size and payload length from one layout function;
 * the strict one puts protocol checks around it, the other reports the bits as they came. Payloads
 * are returned as views, not copies. A caller of the strict reader offers the front of its buffer,
 * collects more bytes while told to, and drops the frame's wire size once it has one.
 */
#include "support/websocket_client_frames.hpp"

#include <algorithm>
#include <cstring>

namespace tamrinet::testsupport {

namespace {

constexpr std::uint8_t finalBit = 0x80;
constexpr std::uint8_t reservedBits = 0x70;
constexpr std::uint8_t opcodeBits = 0x0F;
constexpr std::uint8_t maskBit = 0x80;
constexpr std::uint8_t length16 = 126;  // section 5.2: the next 2 bytes hold the length
constexpr std::uint8_t length64 = 127;  // the next 8 bytes, most significant bit 0
constexpr std::size_t maskKeySize = 4;

// Where a frame's payload starts and how long it is, from its header.
struct frameLayout {
  bool complete = false;        // the whole header has arrived
  std::size_t headerSize = 0;   // with the extended length and the mask key; when incomplete,
                                // what the header needs at least
  std::uint64_t length = 0;
};

// Works out the header size in stages, since the second byte decides how many more follow. If the
// length bytes are missing, headerSize is already right but length is 0 and must not be used.
// Example: 82 7E 01 00 is a 4-byte header with a payload of 256; of a masked frame with that short
// length, two bytes are enough to tell that 8 are needed.
frameLayout layoutOf(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 2) return {false, 2, 0};
  const std::uint8_t shortLength = bytes[1] & 0x7F;
  const std::size_t keySize = (bytes[1] & maskBit) != 0 ? maskKeySize : 0;
  frameLayout l;
  l.length = shortLength;
  std::size_t lengthEnd = 2;
  if (shortLength == length16) {
    lengthEnd = 4;
    if (bytes.size() < lengthEnd) return {false, lengthEnd + keySize, 0};
    l.length = (std::uint64_t{bytes[2]} << 8) | bytes[3];
  } else if (shortLength == length64) {
    lengthEnd = 10;
    if (bytes.size() < lengthEnd) return {false, lengthEnd + keySize, 0};
    l.length = 0;
    for (std::size_t i = 2; i < 10; ++i) l.length = (l.length << 8) | bytes[i];
  }
  l.headerSize = lengthEnd + keySize;
  l.complete = bytes.size() >= l.headerSize;
  return l;
}

// The reason is kept as a view, so its text must outlive the result; the callers here pass string
// literals.
serverFrameRead fault(std::uint16_t code, std::string_view reason) {
  serverFrameRead r;
  r.what = serverFrameRead::outcome::fault;
  r.closeCode = code;
  r.reason = reason;
  return r;
}

// The number is the total the buffer must hold, not how many bytes are still missing.
serverFrameRead needMore(std::size_t bytes) {
  serverFrameRead r;
  r.what = serverFrameRead::outcome::needMore;
  r.needed = bytes;
  return r;
}

// Control opcodes are those with the top bit of the four set, 8 to 15.
bool isControl(std::uint8_t opcode) { return (opcode & 0x8) != 0; }

bool knownOpcode(std::uint8_t opcode) {
  switch (opcode) {
    case wsOpcode::continuation:
    case wsOpcode::text:
    case wsOpcode::binary:
    case wsOpcode::close:
    case wsOpcode::ping:
    case wsOpcode::pong:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::size_t writeClientFrame(std::span<std::uint8_t> out, std::uint8_t opcode,
                             std::span<const std::uint8_t> payload, std::array<std::uint8_t, 4> key,
                             clientFrameOptions options) {
  const std::uint64_t length = payload.size();
  const std::uint8_t mask = options.masked ? maskBit : 0;
  std::size_t at = 0;
  // The bits are not checked, just confined to their places, so a test can send reserved bits or
  // unknown opcodes: rsv 4 becomes 0x40.
  out[at++] = static_cast<std::uint8_t>((options.fin ? finalBit : 0) | ((options.rsv << 4) & reservedBits) |
                                        (opcode & opcodeBits));
  // The shortest form that fits is used: 125 goes in the second byte itself, 300 becomes 126
  // followed by 01 2C, and 65536 is the first to need eight bytes.
  if (length < length16) {
    out[at++] = static_cast<std::uint8_t>(mask | length);
  } else if (length <= 0xFFFF) {
    out[at++] = mask | length16;
    out[at++] = static_cast<std::uint8_t>(length >> 8);
    out[at++] = static_cast<std::uint8_t>(length);
  } else {
    out[at++] = mask | length64;
    for (int shift = 56; shift >= 0; shift -= 8) out[at++] = static_cast<std::uint8_t>(length >> shift);
  }
  // Without masking no key is written, and the payload follows the length directly.
  if (!options.masked) {
    std::copy(payload.begin(), payload.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    return at + payload.size();
  }
  std::memcpy(out.data() + at, key.data(), key.size());
  at += key.size();
  maskInto(out.subspan(at, payload.size()), payload, key);
  return at + payload.size();
}

void maskInto(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src,
              std::array<std::uint8_t, 4> key) {
  // The key repeated over a word in memory order: byte i of the word meets key[i % 4].
  std::uint8_t wide[8];
  for (std::size_t i = 0; i < 8; ++i) wide[i] = key[i % 4];
  std::uint64_t word;
  // The key and the data are loaded the same way, so the result does not depend on the machine's
  // byte order. Using memcpy also allows for buffers that are not aligned to 8 bytes.
  std::memcpy(&word, wide, sizeof word);
  std::size_t i = 0;
  for (; i + 8 <= src.size(); i += 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, src.data() + i, sizeof chunk);
    chunk ^= word;
    std::memcpy(dst.data() + i, &chunk, sizeof chunk);
  }
  // Up to 7 bytes remain. Here i is a multiple of 8, hence of 4, so the key goes on in step: of 11
  // bytes, the last three meet key[0] to key[2].
  for (; i < src.size(); ++i) dst[i] = src[i] ^ key[i % 4];
}

// The code goes high byte first, so 1000 is 03 E8. The size is not checked: a reason over 123
// bytes exceeds the 125 a control frame may carry.
std::vector<std::uint8_t> closePayload(std::uint16_t code, std::string_view reason) {
  std::vector<std::uint8_t> payload{static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
  payload.insert(payload.end(), reason.begin(), reason.end());
  return payload;
}

std::optional<serverFrame> readFrameAsSent(std::span<const std::uint8_t> bytes) {
  const frameLayout l = layoutOf(bytes);
  // Once the header is complete the subtraction cannot wrap. Adding length to the header size
  // instead could overflow, as length may be any 64-bit value.
  if (!l.complete || bytes.size() - l.headerSize < l.length) return std::nullopt;
  serverFrame f;
  f.final = (bytes[0] & finalBit) != 0;
  f.rsv = static_cast<std::uint8_t>((bytes[0] & reservedBits) >> 4);
  f.opcode = bytes[0] & opcodeBits;
  f.masked = (bytes[1] & maskBit) != 0;
  f.payload = bytes.subspan(l.headerSize, static_cast<std::size_t>(l.length));
  f.wireSize = l.headerSize + static_cast<std::size_t>(l.length);
  return f;
}

serverFrameRead readServerFrame(std::span<const std::uint8_t> bytes, std::size_t payloadLimit) {
  if (bytes.size() < 2) return needMore(2);
  const std::uint8_t first = bytes[0];
  const std::uint8_t second = bytes[1];
  const std::uint8_t opcode = first & opcodeBits;
  const bool final = (first & finalBit) != 0;
  // Checked on the first two bytes, so that a fault is seen before a long payload is waited for.
  if ((first & reservedBits) != 0) return fault(wsCloseCode::protocolError, "reserved bits set");
  if (!knownOpcode(opcode)) return fault(wsCloseCode::protocolError, "unknown opcode");
  if ((second & maskBit) != 0) return fault(wsCloseCode::protocolError, "masked server frame");
  const std::uint8_t shortLength = second & 0x7F;
  if (isControl(opcode)) {
    // The short lengths 126 and 127 announce an extended length, so this one comparison refuses
    // those forms for control frames too.
    if (!final || shortLength > controlPayloadLimit) {
      return fault(wsCloseCode::protocolError, "bad control frame");
    }
  } else if (opcode == wsOpcode::continuation || !final) {
    // Either sign of a fragment is enough: a continuation, or a data frame without the final bit.
    return fault(wsCloseCode::unsupportedData, "fragmented message");
  }

  const frameLayout l = layoutOf(bytes);
  if (!l.complete) return needMore(l.headerSize);
  // Comes before the limit check, which would otherwise report such a length as too big and not as
  // a protocol error.
  if ((l.length >> 63) != 0) return fault(wsCloseCode::protocolError, "64-bit length with the top bit set");
  // Has to precede the sum below, which then adds a length no greater than payloadLimit.
  if (l.length > payloadLimit) return fault(wsCloseCode::tooBig, "message too big");
  const std::size_t total = l.headerSize + static_cast<std::size_t>(l.length);
  if (bytes.size() < total) return needMore(total);

  serverFrameRead r;
  r.what = serverFrameRead::outcome::frame;
  // rsv and masked keep their defaults, because the checks above let no frame with either set get
  // this far.
  r.frame.final = final;
  r.frame.opcode = opcode;
  r.frame.payload = bytes.subspan(l.headerSize, static_cast<std::size_t>(l.length));
  r.frame.wireSize = total;
  return r;
}

}  // namespace tamrinet::testsupport
