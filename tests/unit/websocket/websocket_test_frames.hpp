// The client's side of RFC 6455 framing, written here by hand and independent of the gateway's
// codec, so that tests check the server against framing of their own: masked client frames
// (optionally broken on purpose) and a parser of the server's raw frames.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrinet::websocket::testing {

using bytes = std::vector<std::uint8_t>;

namespace op {
inline constexpr std::uint8_t continuation = 0x0;
inline constexpr std::uint8_t text = 0x1;
inline constexpr std::uint8_t binary = 0x2;
inline constexpr std::uint8_t close = 0x8;
inline constexpr std::uint8_t ping = 0x9;
inline constexpr std::uint8_t pong = 0xA;
}  // namespace op

inline bytes toBytes(std::string_view s) { return bytes(s.begin(), s.end()); }

inline std::string toString(const bytes& b) { return std::string(b.begin(), b.end()); }

struct frameOptions {
  bool fin = true;
  bool masked = true;
  std::uint8_t rsv = 0;  // the three RSV bits, 0..7
  std::array<std::uint8_t, 4> mask{0x37, 0xFA, 0x21, 0x3D};
};

inline bytes clientFrame(std::uint8_t opcode, const bytes& payload, frameOptions o = {}) {
  bytes out;
  out.push_back(static_cast<std::uint8_t>((o.fin ? 0x80 : 0) | (o.rsv << 4) | opcode));
  const std::uint8_t maskBit = o.masked ? 0x80 : 0;
  const std::uint64_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<std::uint8_t>(maskBit | n));
  } else if (n < 65536) {
    out.push_back(maskBit | 126);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  }
  if (o.masked) out.insert(out.end(), o.mask.begin(), o.mask.end());
  for (std::size_t i = 0; i < payload.size(); ++i) {
    out.push_back(o.masked ? payload[i] ^ o.mask[i % 4] : payload[i]);
  }
  return out;
}

inline bytes clientFrame(std::uint8_t opcode, std::string_view payload, frameOptions o = {}) {
  return clientFrame(opcode, toBytes(payload), o);
}

inline bytes closePayload(std::uint16_t status, std::string_view reason = "") {
  bytes b{static_cast<std::uint8_t>(status >> 8), static_cast<std::uint8_t>(status)};
  b.insert(b.end(), reason.begin(), reason.end());
  return b;
}

inline void append(bytes& to, const bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

struct serverFrame {
  bool fin = false;
  std::uint8_t rsv = 0;
  std::uint8_t opcode = 0;
  bool masked = false;
  bytes payload;

  // A close frame's status, or 0 when it has none.
  std::uint16_t closeStatus() const {
    return payload.size() >= 2 ? static_cast<std::uint16_t>(payload[0] << 8 | payload[1]) : 0;
  }
  std::string closeReason() const {
    return payload.size() > 2 ? std::string(payload.begin() + 2, payload.end()) : "";
  }
};

// Takes one whole server frame off the front of `in`; nothing when it has not all arrived.
inline std::optional<serverFrame> takeServerFrame(bytes& in) {
  if (in.size() < 2) return std::nullopt;
  serverFrame f;
  f.fin = (in[0] & 0x80) != 0;
  f.rsv = (in[0] >> 4) & 0x7;
  f.opcode = in[0] & 0x0F;
  f.masked = (in[1] & 0x80) != 0;
  std::uint64_t n = in[1] & 0x7F;
  std::size_t at = 2;
  if (n == 126) {
    if (in.size() < 4) return std::nullopt;
    n = static_cast<std::uint64_t>(in[2]) << 8 | in[3];
    at = 4;
  } else if (n == 127) {
    if (in.size() < 10) return std::nullopt;
    n = 0;
    for (std::size_t i = 2; i < 10; ++i) n = n << 8 | in[i];
    at = 10;
  }
  if (f.masked) at += 4;  // a server frame never should be; the test checks the flag
  if (in.size() < at + n) return std::nullopt;
  f.payload.assign(in.begin() + static_cast<std::ptrdiff_t>(at),
                   in.begin() + static_cast<std::ptrdiff_t>(at + n));
  in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(at + n));
  return f;
}

}  // namespace tamrinet::websocket::testing
