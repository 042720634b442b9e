// The unit tests' use of the client-side framing in support/websocket_client_frames (written
// independently of the gateway's codec, so that tests check the server against framing of their
// own): masked client frames as bytes (optionally broken on purpose), and the server's raw frames
// taken off the bytes received.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/websocket_client_frames.hpp"

namespace tamrinet::websocket::testing {

using bytes = std::vector<std::uint8_t>;

namespace op = testsupport::wsOpcode;
using testsupport::closePayload;

inline bytes toBytes(std::string_view s) { return bytes(s.begin(), s.end()); }

inline std::string toString(const bytes& b) { return std::string(b.begin(), b.end()); }

struct frameOptions {
  bool fin = true;
  bool masked = true;
  std::uint8_t rsv = 0;  // the three RSV bits, 0..7
  std::array<std::uint8_t, 4> mask{0x37, 0xFA, 0x21, 0x3D};
};

inline bytes clientFrame(std::uint8_t opcode, const bytes& payload, frameOptions o = {}) {
  bytes out(testsupport::clientHeaderLimit + payload.size());
  out.resize(testsupport::writeClientFrame(out, opcode, payload, o.mask,
                                           {.fin = o.fin, .masked = o.masked, .rsv = o.rsv}));
  return out;
}

inline bytes clientFrame(std::uint8_t opcode, std::string_view payload, frameOptions o = {}) {
  return clientFrame(opcode, toBytes(payload), o);
}

inline void append(bytes& to, const bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

struct serverFrame {
  bool fin = false;
  std::uint8_t rsv = 0;
  std::uint8_t opcode = 0;
  bool masked = false;  // a server frame never should be; the test checks the flag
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
  auto f = testsupport::readFrameAsSent(in);
  if (!f) return std::nullopt;
  serverFrame taken{f->final, f->rsv, f->opcode, f->masked, bytes(f->payload.begin(), f->payload.end())};
  in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(f->wireSize));
  return taken;
}

}  // namespace tamrinet::websocket::testing
