// Fuzz target: the WebSocket upgrade validation and the subprotocol list on request heads built
// from the input. Checks that an accepted request really is a valid upgrade (HTTP/1.1 or later,
// GET, version 13, one key of 16 bytes in base64), that the echo is one of the browser's own
// pieces matching the offer, that a refusal is one of the known answers with a one-line quoted
// message, and that the 101 answer is well formed.
//
// Input: method selector, protocol selector, offer selector, then header records: one name
// selector byte, one length byte, that many value bytes. Values never hold CR, LF or NUL, which
// the HTTP parser does not let through.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/base64.hpp"
#include "common/utf8.hpp"
#include "common/white_space.hpp"
#include "fuzz_reader.hpp"
#include "http/header_tokens.hpp"
#include "websocket/websocket_subprotocols.hpp"
#include "websocket/websocket_upgrade.hpp"

namespace {

using namespace tamrinet;
using namespace tamrinet::http;
using namespace tamrinet::websocket;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

constexpr std::array<std::string_view, 12> headerNames{
    "Connection",           "connection",        "Upgrade",
    "UPGRADE",              "Sec-WebSocket-Version", "Sec-WebSocket-Key",
    "sec-websocket-key",    "Sec-WebSocket-Protocol", "sec-websocket-protocol",
    "Origin",               "Host",              "X-Other",
};

std::string text(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::uint8_t b : bytes) {
    if (b != '\r' && b != '\n' && b != 0) out.push_back(static_cast<char>(b));
  }
  return out;
}

// A short selector picks a usual value so that the fuzzer reaches the later checks; any other
// takes bytes from the input.
std::string choose(fuzz::reader& in, std::span<const std::string_view> usual) {
  const std::uint8_t pick = in.byte();
  if (pick < usual.size()) return std::string(usual[pick]);
  return text(in.take(pick % 16));
}

// "HTTP/<major>[.<minor>]" in decimal at 1.1 or later; numbers beyond 32 bits are unreadable.
bool referenceAtLeast11(std::string_view protocol) {
  if (protocol.substr(0, 5) != "HTTP/") return false;
  std::uint64_t part[2] = {0, 0};
  int digits[2] = {0, 0};
  int which = 0;
  for (char c : protocol.substr(5)) {
    if (c == '.' && which == 0 && digits[0] > 0) {
      which = 1;
    } else if (c >= '0' && c <= '9') {
      part[which] = part[which] * 10 + static_cast<unsigned>(c - '0');
      if (part[which] > 0xFFFFFFFFu) return false;
      ++digits[which];
    } else {
      return false;
    }
  }
  if (digits[0] == 0 || (which == 1 && digits[1] == 0)) return false;
  return part[0] > 1 || (part[0] == 1 && part[1] >= 1);
}

std::string_view firstValue(const httpHeaders& h, std::string_view name) {
  return h.get(name).value_or("");
}

void checkAccepted(const requestHead& request, std::string_view offered,
                   const upgradeDecision& d) {
  check(request.method == "GET");
  check(firstValue(request.headers, "Sec-WebSocket-Version") == "13");
  const auto keys = request.headers.values("Sec-WebSocket-Key");
  check(keys.size() == 1);
  check(d.key == common::trimWhiteSpace(keys[0]));
  const auto decoded = common::decodeBase64(d.key);
  check(decoded && decoded->size() == 16);
  check(d.status == 0 && d.message.empty() && d.extraHeaders.empty());

  // The echo: the first listed piece that matches the offer, as written.
  std::string_view want;
  if (!offered.empty()) {
    for (std::string_view piece : headerTokens(request.headers, "Sec-WebSocket-Protocol")) {
      if (equalFold(piece, offered)) {
        want = piece;
        break;
      }
    }
  }
  check(d.subprotocol == want);
  if (!d.subprotocol.empty()) {
    bool listed = false;
    for (const auto& p : websocketSubprotocols(request)) listed = listed || p == d.subprotocol;
    check(listed);
  }

  const std::string answer = switchingProtocolsResponse(d);
  check(answer.starts_with("HTTP/1.1 101 Switching Protocols\r\n"));
  check(answer.find("\r\n\r\n") == answer.size() - 4);
  const std::string accept = "Sec-WebSocket-Accept: " + websocketAccept(d.key) + "\r\n";
  check(answer.find(accept) != std::string::npos);
  check(websocketAccept(d.key).size() == 28);
  check((answer.find("Sec-WebSocket-Protocol: ") != std::string::npos) == !d.subprotocol.empty());
}

void checkRefused(const requestHead& request, const upgradeDecision& d) {
  check(!d.message.empty());
  check(d.message.find('\n') == std::string::npos && d.message.find('\r') == std::string::npos);
  check(common::replaceInvalidUtf8(d.message) == d.message);
  const std::vector<std::pair<std::string, std::string>> upgradeHeaders{
      {"Connection", "Upgrade"}, {"Upgrade", "websocket"}};
  const std::vector<std::pair<std::string, std::string>> versionHeader{
      {"Sec-WebSocket-Version", "13"}};
  switch (d.status) {
    case 426:
      check(d.message.starts_with("WebSocket protocol violation: "));
      check(d.extraHeaders.empty() || d.extraHeaders == upgradeHeaders);
      break;
    case 405:
      check(request.method != "GET" && d.extraHeaders.empty());
      break;
    case 400:
      check(request.method == "GET");
      if (d.extraHeaders.empty()) {
        check(firstValue(request.headers, "Sec-WebSocket-Version") == "13");
      } else {
        check(d.extraHeaders == versionHeader);
        check(firstValue(request.headers, "Sec-WebSocket-Version") != "13");
      }
      break;
    default:
      check(false);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::reader in({data, size});
  constexpr std::array<std::string_view, 4> methods{"GET", "POST", "get", "OPTIONS"};
  constexpr std::array<std::string_view, 5> protocols{"HTTP/1.1", "HTTP/1.0", "HTTP/2.0",
                                                     "HTTP/1.10", "HTTP/0.9"};
  constexpr std::array<std::string_view, 3> offers{"", "tamrinet.abc", "tamrinet.ABC"};
  requestHead request;
  request.method = choose(in, methods);
  request.protocol = choose(in, protocols);
  const std::string offered = choose(in, offers);
  while (!in.empty()) {
    const std::string_view name = headerNames[in.byte() % headerNames.size()];
    request.headers.add(name, text(in.take(in.byte())));
  }

  const upgradeDecision d = validateWebSocketUpgrade(request, offered);
  const bool tooOld =
      !d.accepted && d.message.starts_with(
                         "WebSocket protocol violation: handshake request must be at least HTTP/1.1");
  check(tooOld == !referenceAtLeast11(request.protocol));
  if (d.accepted) {
    checkAccepted(request, offered, d);
  } else {
    checkRefused(request, d);
  }

  for (const std::string& p : websocketSubprotocols(request)) {
    check(!p.empty() && p.find(',') == std::string::npos);
    check(common::trimWhiteSpace(p) == p);
  }
  return 0;
}
