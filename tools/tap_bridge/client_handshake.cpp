/*
 * Builds the text of a WebSocket upgrade request and judges the answer to it, without doing any
 * I/O or keeping state between calls. A caller makes a key, puts it in the request, gathers bytes
 * until answerHeadSize gives a size, then passes that head with the same key and subprotocol to
 * checkUpgradeAnswer. The check takes the status line first, lets readFields collect the headers
 * that matter, and stops at the first mismatch with its reason.
 */
#include "client_handshake.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

namespace tamrinet::tools {

namespace {

constexpr std::string_view acceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";  // section 1.3
constexpr std::string_view lineEnd = "\r\n";
constexpr std::string_view headEnd = "\r\n\r\n";

// EVP_EncodeBlock writes four characters for each three bytes begun, plus a NUL that its return
// value leaves out. For 16 bytes the buffer is 4 * 6 + 1 = 25 and the result is cut to 24.
std::string base64(const unsigned char* bytes, std::size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The casts matter because std::tolower is undefined for negative values, which a plain char above
// 0x7F can be.
bool sameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a comma-separated header value lists `token` (case-insensitive).
bool listsToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    if (sameLetters(trimmed(value.substr(0, comma)), token)) return true;
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// The views point into the head being checked, so they must not outlive it. The optionals tell a
// missing header from an empty one and let a repeat be noticed.
struct answerFields {
  bool upgrade = false;     // Upgrade: websocket
  bool connection = false;  // Connection names upgrade
  std::optional<std::string_view> accept;
  std::optional<std::string_view> protocol;
  bool extensions = false;
};

common::result<answerFields> readFields(std::string_view lines) {
  answerFields f;
  while (!lines.empty()) {
    const auto end = lines.find(lineEnd);
    const auto line = lines.substr(0, end);
    // A last line without a line end is taken whole; otherwise its CR LF is skipped too.
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + lineEnd.size());
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return common::fail("a malformed header line in the answer");
    // The name is not trimmed, so "Upgrade :" matches none of the names below and is passed over
    // like an unknown header.
    const auto name = line.substr(0, colon);
    const auto value = trimmed(line.substr(colon + 1));
    if (sameLetters(name, "upgrade")) {
      // Upgrade and Connection may be repeated; one matching line is enough, and a later one
      // cannot undo it.
      f.upgrade = f.upgrade || sameLetters(value, "websocket");
    } else if (sameLetters(name, "connection")) {
      f.connection = f.connection || listsToken(value, "upgrade");
    } else if (sameLetters(name, "sec-websocket-accept")) {
      if (f.accept) return common::fail("two Sec-WebSocket-Accept headers");
      f.accept = value;
    } else if (sameLetters(name, "sec-websocket-protocol")) {
      if (f.protocol) return common::fail("two Sec-WebSocket-Protocol headers");
      f.protocol = value;
    } else if (sameLetters(name, "sec-websocket-extensions")) {
      f.extensions = true;
    }
  }
  return f;
}

}  // namespace

common::result<std::string> makeWebSocketKey() {
  std::array<unsigned char, 16> nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    return common::fail("no random bytes for the WebSocket key");
  }
  return base64(nonce.data(), nonce.size());
}

std::string upgradeRequestText(const upgradeRequestFields& fields) {
  std::string text;
  text.reserve(256);
  text.append("GET ").append(fields.target).append(" HTTP/1.1\r\n");
  text.append("Host: ").append(fields.hostHeader).append("\r\n");
  text.append("Upgrade: websocket\r\nConnection: Upgrade\r\n");
  text.append("Sec-WebSocket-Key: ").append(fields.key).append("\r\n");
  text.append("Sec-WebSocket-Version: 13\r\n");
  text.append("Sec-WebSocket-Protocol: ").append(fields.protocol).append("\r\n");
  if (!fields.origin.empty()) text.append("Origin: ").append(fields.origin).append("\r\n");
  text.append("User-Agent: tap_bridge\r\n\r\n");
  return text;
}

// The key is hashed as its base64 text, not decoded first. The 20-byte digest gives 28 characters.
std::string acceptFor(std::string_view key) {
  std::string joined(key);
  joined.append(acceptGuid);
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest.data());
  return base64(digest.data(), digest.size());
}

std::optional<std::size_t> answerHeadSize(std::string_view bytes) {
  const auto end = bytes.find(headEnd);
  if (end == std::string_view::npos) return std::nullopt;
  return end + headEnd.size();
}

common::result<void> checkUpgradeAnswer(std::string_view head, std::string_view key, std::string_view protocol) {
  const auto statusEnd = head.find(lineEnd);
  const auto statusLine = head.substr(0, statusEnd);
  // "HTTP/1.1 101 Switching Protocols": the version, a space, three digits.
  if (statusLine.size() < 12 || !statusLine.starts_with("HTTP/1.") || statusLine[8] != ' ') {
    return common::fail("not an HTTP answer: \"" + std::string(statusLine.substr(0, 80)) + "\"");
  }
  // The length check above keeps these offsets in range. "HTTP/1.1 404 Not Found" is reported as
  // "404 Not Found".
  if (statusLine.substr(9, 3) != "101") return common::fail("the gateway answered " + std::string(statusLine.substr(9)));
  // A head with only a status line yields no fields and so fails at the Upgrade check.
  auto fields = readFields(statusEnd == std::string_view::npos ? std::string_view{} : head.substr(statusEnd + 2));
  if (!fields) return common::fail(fields.error());
  if (!fields->upgrade) return common::fail("the answer has no \"Upgrade: websocket\"");
  if (!fields->connection) return common::fail("the answer's Connection does not name upgrade");
  // Compared exactly, unlike header names, because case carries meaning in base64.
  if (!fields->accept || *fields->accept != acceptFor(key)) {
    return common::fail("wrong Sec-WebSocket-Accept \"" + std::string(fields->accept.value_or("")) + "\"");
  }
  // A missing header counts as "", so it passes only when the caller's protocol is empty as well.
  if (fields->protocol.value_or("") != protocol) {
    return common::fail("the gateway did not take the subprotocol (it chose \"" +
                        std::string(fields->protocol.value_or("")) + "\")");
  }
  if (fields->extensions) return common::fail("the gateway chose an extension the bridge did not offer");
  return {};
}

}  // namespace tamrinet::tools
