// The opening handshake of RFC 6455 section 4.1 from the client's side, as text: the upgrade
// request the bridge writes and the check of the server's answer head. The answer must be 101 with
// "Upgrade: websocket", a "Connection" that names "upgrade", the Sec-WebSocket-Accept the key
// calls for and the subprotocol offered; an extension the bridge never offered is refused.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tamrinet::tools {

inline constexpr std::size_t upgradeAnswerLimit = 16 * 1024;  // a head longer than this is refused

struct upgradeRequestFields {
  std::string_view hostHeader;
  std::string_view target;
  std::string_view key;       // Sec-WebSocket-Key
  std::string_view protocol;  // the subprotocol to offer
  std::string_view origin;    // "" sends no Origin
};

// 16 random bytes in base64 (section 4.1), from OpenSSL's generator.
common::result<std::string> makeWebSocketKey();

std::string upgradeRequestText(const upgradeRequestFields& fields);

// base64(SHA-1(key + the GUID of section 1.3)).
std::string acceptFor(std::string_view key);

// The size of the answer's head up to and with its blank line, once it has all arrived.
std::optional<std::size_t> answerHeadSize(std::string_view bytes);

// Checks a whole answer head (what answerHeadSize measured); the error says what was wrong, or
// "the gateway answered <status line>" for an answer other than 101.
common::result<void> checkUpgradeAnswer(std::string_view head, std::string_view key, std::string_view protocol);

}  // namespace tamrinet::tools
