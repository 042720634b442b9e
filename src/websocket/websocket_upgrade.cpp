#include "websocket/websocket_upgrade.hpp"

#include <openssl/evp.h>

#include <array>
#include <charconv>

#include "common/base64.hpp"
#include "common/quoted_text.hpp"
#include "common/white_space.hpp"
#include "http/header_tokens.hpp"

namespace tamrinet::websocket {
namespace {

constexpr std::string_view violation = "WebSocket protocol violation: ";
// RFC 6455 section 1.3.
constexpr std::string_view acceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::size_t keyBytes = 16;  // RFC 6455 section 4.1, item 7

// "HTTP/<major>.<minor>" (or "HTTP/<major>") at 1.1 or above; anything unreadable is refused.
bool atLeastHttp11(std::string_view protocol) {
  constexpr std::string_view scheme = "HTTP/";
  if (!protocol.starts_with(scheme)) return false;
  protocol.remove_prefix(scheme.size());
  unsigned major = 0;
  unsigned minor = 0;
  const char* end = protocol.data() + protocol.size();
  auto [p, ec] = std::from_chars(protocol.data(), end, major);
  if (ec != std::errc() || p == protocol.data()) return false;
  if (p != end) {
    if (*p != '.') return false;
    const char* minorStart = ++p;
    auto [q, ec2] = std::from_chars(minorStart, end, minor);
    if (ec2 != std::errc() || q == minorStart || q != end) return false;
  }
  return major > 1 || (major == 1 && minor >= 1);
}

bool hasToken(const http::httpHeaders& headers, std::string_view name, std::string_view token) {
  for (std::string_view t : http::headerTokens(headers, name)) {
    if (http::equalFold(t, token)) return true;
  }
  return false;
}

std::string quotedFirst(const http::httpHeaders& headers, std::string_view name) {
  return common::quoteText(headers.get(name).value_or(""));
}

upgradeDecision refuse(int status, std::string message,
                       std::vector<std::pair<std::string, std::string>> extraHeaders = {}) {
  upgradeDecision d;
  d.status = status;
  d.message = std::move(message);
  d.extraHeaders = std::move(extraHeaders);
  return d;
}

std::vector<std::pair<std::string, std::string>> upgradeHeaders() {
  return {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}};
}

}  // namespace

upgradeDecision validateWebSocketUpgrade(const http::requestHead& request, std::string_view offered) {
  const http::httpHeaders& h = request.headers;
  if (!atLeastHttp11(request.protocol)) {
    return refuse(426, std::string(violation) +
                           "handshake request must be at least HTTP/1.1: " +
                           common::quoteText(request.protocol));
  }
  if (!hasToken(h, "Connection", "Upgrade")) {
    return refuse(426,
                  std::string(violation) + "Connection header " + quotedFirst(h, "Connection") +
                      " does not contain Upgrade",
                  upgradeHeaders());
  }
  if (!hasToken(h, "Upgrade", "websocket")) {
    return refuse(426,
                  std::string(violation) + "Upgrade header " + quotedFirst(h, "Upgrade") +
                      " does not contain websocket",
                  upgradeHeaders());
  }
  if (request.method != "GET") {
    return refuse(405, std::string(violation) + "handshake request method is not GET but " +
                           common::quoteText(request.method));
  }
  if (h.get("Sec-WebSocket-Version").value_or("") != "13") {
    return refuse(400,
                  "unsupported WebSocket protocol version (only 13 is supported): " +
                      quotedFirst(h, "Sec-WebSocket-Version"),
                  {{"Sec-WebSocket-Version", "13"}});
  }
  const auto keys = h.values("Sec-WebSocket-Key");
  if (keys.empty()) return refuse(400, std::string(violation) + "missing Sec-WebSocket-Key");
  if (keys.size() > 1) {
    return refuse(400, std::string(violation) + "multiple Sec-WebSocket-Key headers");
  }
  const std::string_view key = common::trimWhiteSpace(keys.front());
  const auto decoded = common::decodeBase64(key);
  if (!decoded || decoded->size() != keyBytes) {
    return refuse(400, std::string(violation) + "invalid Sec-WebSocket-Key " +
                           common::quoteText(key) + ", must be a 16 byte base64 encoded string");
  }

  upgradeDecision d;
  d.accepted = true;
  d.key = key;
  if (!offered.empty()) {
    for (std::string_view listed : http::headerTokens(h, "Sec-WebSocket-Protocol")) {
      if (http::equalFold(listed, offered)) {
        d.subprotocol = listed;
        break;
      }
    }
  }
  return d;
}

std::string websocketAccept(std::string_view key) {
  std::string input;
  input.reserve(key.size() + acceptGuid.size());
  input.append(key).append(acceptGuid);
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // Only memory exhaustion makes this fail; the empty answer then makes the browser refuse.
  EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha1(), nullptr);
  return common::encodeBase64(std::span<const std::uint8_t>(digest.data(), length));
}

std::string switchingProtocolsResponse(const upgradeDecision& accepted) {
  std::string out =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Accept: ";
  out += websocketAccept(accepted.key);
  out += "\r\n";
  if (!accepted.subprotocol.empty()) {
    out += "Sec-WebSocket-Protocol: ";
    out += accepted.subprotocol;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace tamrinet::websocket
