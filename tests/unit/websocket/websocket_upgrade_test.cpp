/*
 * Tests the server's half of the WebSocket opening handshake: which requests are refused and how,
 * which are accepted, and the exact bytes of the 101 answer. The validation tests build a fresh
 * valid request, let a table row change it, and compare the decision that validateWebSocketUpgrade
 * returns. A row that spoils two things pins which check speaks first. The response test fills in
 * a decision by hand, so it does not depend on the validation.
 */
#include "websocket/websocket_upgrade.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tamrinet::websocket {
namespace {

using headerList = std::vector<std::pair<std::string, std::string>>;

// 24 characters, two of them padding, so it decodes to 24 / 4 * 3 - 2 = 16 bytes, the length a key
// must have. The rows with the padding cut off and with a line break inside repeat this text as
// literals, and the accept values below are derived from it; a new key means changing them all.
const std::string sampleKey = "dGhlIHNhbXBsZSBub25jZQ==";  // RFC 6455 section 1.3

// A valid upgrade request as a browser sends it.
http::requestHead upgradeRequest() {
  // Each header is added exactly once. The rows for duplicates rely on that: one more add makes
  // two keys or two Connection values.
  http::requestHead h;
  h.method = "GET";
  h.target = h.path = "/v1/ethernet";
  h.protocol = "HTTP/1.1";
  h.headers.add("Host", "127.0.0.1:8086");
  h.headers.add("Connection", "Upgrade");
  h.headers.add("Upgrade", "websocket");
  h.headers.add("Sec-WebSocket-Version", "13");
  h.headers.add("Sec-WebSocket-Key", sampleKey);
  return h;
}

const headerList upgradeHeaders = {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}};

// Rows with two faults fix the order: protocol before everything else, Connection before Upgrade,
// method before version, version before key. Moving a check in the validator changes which message
// such a request gets, even where the status stays the same.
TEST(ValidateWebSocketUpgrade, RefusalsInOrderWithTheirTexts) {
  struct testCase {
    const char* name;
    // Edits the valid request in place, so whatever a row leaves alone stays valid and cannot be
    // the cause of the refusal.
    std::function<void(http::requestHead&)> change;
    int status;
    std::string message;
    headerList extra;
  };
  // Starts the refusal texts except those about the version, which stand without it.
  const std::string violation = "WebSocket protocol violation: ";
  // Four characters carry three bytes and each = takes one away: 20 characters give 15 bytes, 24
  // with one = give 17. The URL-safe row has the right length, 24 with two =, so only its alphabet
  // can get it refused.
  const std::string badKey = ", must be a 16 byte base64 encoded string";
  const testCase cases[] = {
      {"HTTP/1.0", [](http::requestHead& h) { h.protocol = "HTTP/1.0"; }, 426,
       violation + "handshake request must be at least HTTP/1.1: \"HTTP/1.0\"", {}},
      {"HTTP/1.0 wins over every later fault",
       [](http::requestHead& h) {
         // Without the protocol check the missing Connection header would also give 426, so it is
         // the message that shows which check answered.
         h.protocol = "HTTP/1.0";
         h.method = "POST";
         h.headers = {};
       },
       426, violation + "handshake request must be at least HTTP/1.1: \"HTTP/1.0\"", {}},
      {"no Connection header", [](http::requestHead& h) { h.headers.erase("Connection"); }, 426,
       violation + "Connection header \"\" does not contain Upgrade", upgradeHeaders},
      {"Connection without Upgrade, first value quoted",
       [](http::requestHead& h) {
         // Two Connection values, neither with the token. The message quotes just the first, and
         // its inner quotes come out with a backslash before them.
         h.headers.set("Connection", "keep-alive, \"x\"");
         h.headers.add("Connection", "close");
       },
       426, violation + "Connection header \"keep-alive, \\\"x\\\"\" does not contain Upgrade",
       upgradeHeaders},
      {"Connection token is a longer word",
       [](http::requestHead& h) { h.headers.set("Connection", "Upgraded") ; }, 426,
       violation + "Connection header \"Upgraded\" does not contain Upgrade", upgradeHeaders},
      {"Connection before Upgrade in the order",
       [](http::requestHead& h) {
         // Both refusals share the status and the extra headers; the text alone tells that
         // Connection was looked at first.
         h.headers.erase("Connection");
         h.headers.erase("Upgrade");
       },
       426, violation + "Connection header \"\" does not contain Upgrade", upgradeHeaders},
      {"no Upgrade header", [](http::requestHead& h) { h.headers.erase("Upgrade"); }, 426,
       violation + "Upgrade header \"\" does not contain websocket", upgradeHeaders},
      {"Upgrade names another protocol",
       [](http::requestHead& h) { h.headers.set("Upgrade", "h2c, web socket"); }, 426,
       violation + "Upgrade header \"h2c, web socket\" does not contain websocket",
       upgradeHeaders},
      {"method POST", [](http::requestHead& h) { h.method = "POST"; }, 405,
       violation + "handshake request method is not GET but \"POST\"", {}},
      {"method get in lower case", [](http::requestHead& h) { h.method = "get"; }, 405,
       violation + "handshake request method is not GET but \"get\"", {}},
      {"method before version",
       [](http::requestHead& h) {
         // A missing version alone would give 400, so the 405 shows that the method is checked
         // earlier.
         h.method = "PUT";
         h.headers.erase("Sec-WebSocket-Version");
       },
       405, violation + "handshake request method is not GET but \"PUT\"", {}},
      {"no version", [](http::requestHead& h) { h.headers.erase("Sec-WebSocket-Version"); }, 400,
       "unsupported WebSocket protocol version (only 13 is supported): \"\"",
       {{"Sec-WebSocket-Version", "13"}}},
      {"version 8", [](http::requestHead& h) { h.headers.set("Sec-WebSocket-Version", "8"); }, 400,
       "unsupported WebSocket protocol version (only 13 is supported): \"8\"",
       {{"Sec-WebSocket-Version", "13"}}},
      {"version list", [](http::requestHead& h) { h.headers.set("Sec-WebSocket-Version", "13, 8"); },
       400, "unsupported WebSocket protocol version (only 13 is supported): \"13, 8\"",
       {{"Sec-WebSocket-Version", "13"}}},
      {"only the first version counts",
       [](http::requestHead& h) {
         // The supported version in the second header does not rescue the request: the first
         // value, 8, decides and is the one quoted.
         h.headers.set("Sec-WebSocket-Version", "8");
         h.headers.add("Sec-WebSocket-Version", "13");
       },
       400, "unsupported WebSocket protocol version (only 13 is supported): \"8\"",
       {{"Sec-WebSocket-Version", "13"}}},
      {"version before key",
       [](http::requestHead& h) {
         h.headers.set("Sec-WebSocket-Version", "12");
         h.headers.erase("Sec-WebSocket-Key");
       },
       400, "unsupported WebSocket protocol version (only 13 is supported): \"12\"",
       {{"Sec-WebSocket-Version", "13"}}},
      {"no key", [](http::requestHead& h) { h.headers.erase("Sec-WebSocket-Key"); }, 400,
       violation + "missing Sec-WebSocket-Key", {}},
      {"two keys, both valid",
       [](http::requestHead& h) { h.headers.add("sec-websocket-key", sampleKey); }, 400,
       violation + "multiple Sec-WebSocket-Key headers", {}},
      {"two keys, the first invalid",
       [](http::requestHead& h) {
         // The first key would be refused as invalid if it were decoded, so this message shows
         // that the keys are counted before their content is examined.
         h.headers.set("Sec-WebSocket-Key", "x");
         h.headers.add("Sec-WebSocket-Key", sampleKey);
       },
       400, violation + "multiple Sec-WebSocket-Key headers", {}},
      {"empty key", [](http::requestHead& h) { h.headers.set("Sec-WebSocket-Key", ""); }, 400,
       violation + "invalid Sec-WebSocket-Key \"\"" + badKey, {}},
      {"15 bytes", [](http::requestHead& h) { h.headers.set("Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAA"); },
       400, violation + "invalid Sec-WebSocket-Key \"AAAAAAAAAAAAAAAAAAAA\"" + badKey, {}},
      {"17 bytes",
       [](http::requestHead& h) { h.headers.set("Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAAAAA="); },
       400, violation + "invalid Sec-WebSocket-Key \"AAAAAAAAAAAAAAAAAAAAAAA=\"" + badKey, {}},
      {"16 bytes without padding",
       [](http::requestHead& h) { h.headers.set("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ"); }, 400,
       violation + "invalid Sec-WebSocket-Key \"dGhlIHNhbXBsZSBub25jZQ\"" + badKey, {}},
      {"URL-safe alphabet",
       [](http::requestHead& h) { h.headers.set("Sec-WebSocket-Key", "-_-_-_-_-_-_-_-_-_-_-w=="); },
       400, violation + "invalid Sec-WebSocket-Key \"-_-_-_-_-_-_-_-_-_-_-w==\"" + badKey, {}},
      {"the quoted key is the trimmed one, escaped",
       [](http::requestHead& h) { h.headers.set("Sec-WebSocket-Key", " \xff\x01key\t"); }, 400,
       violation + "invalid Sec-WebSocket-Key \"\\xff\\x01key\"" + badKey, {}},
  };
  for (const auto& c : cases) {
    // Built anew for each row, because change alters it and a leftover fault would leak into the
    // next row.
    http::requestHead h = upgradeRequest();
    c.change(h);
    // No row sends Sec-WebSocket-Protocol, so the name offered here must leave no trace in the
    // refusal.
    const websocket::upgradeDecision d = websocket::validateWebSocketUpgrade(h, "tamrinet.abc");
    EXPECT_FALSE(d.accepted) << c.name;
    EXPECT_EQ(d.status, c.status) << c.name;
    EXPECT_EQ(d.message, c.message) << c.name;
    EXPECT_EQ(d.extraHeaders, c.extra) << c.name;
  }
}

TEST(ValidateWebSocketUpgrade, AcceptedForms) {
  struct testCase {
    const char* name;
    std::function<void(http::requestHead&)> change;
    // The key as the decision must hand it on: trimmed at both ends but otherwise untouched. A
    // line break inside has to survive, because the accept value is a hash of the key's text, not
    // of the decoded bytes.
    std::string wantKey;
  };
  // The Kelvin sign, U+212A, takes three bytes in UTF-8 and folds to k only under Unicode rules,
  // so lowering ASCII letters alone would refuse that row. Likewise the no-break space U+00A0 has
  // to count as white space when the key is trimmed.
  const testCase cases[] = {
      {"as a browser sends it", [](http::requestHead&) {}, sampleKey},
      {"HTTP/2.0", [](http::requestHead& h) { h.protocol = "HTTP/2.0"; }, sampleKey},
      {"tokens in lists, any case",
       [](http::requestHead& h) {
         // The token stands second in each list, with the space after the comma in one and before
         // it in the other.
         h.headers.set("connection", "keep-alive, UPGRADE");
         h.headers.set("UPGRADE", "h2c ,WebSocket");
       },
       sampleKey},
      {"Upgrade token in a second Connection header",
       [](http::requestHead& h) {
         // The first value lacks the token, so every Connection header has to be searched, unlike
         // the version, where the first value alone counts.
         h.headers.set("Connection", "keep-alive");
         h.headers.add("Connection", "upgrade");
       },
       sampleKey},
      {"Kelvin sign folds to k",
       [](http::requestHead& h) { h.headers.set("Upgrade", "websoc\u212aet"); }, sampleKey},
      {"key trimmed of white space",
       [](http::requestHead& h) { h.headers.set("Sec-WebSocket-Key", "\t" + sampleKey + "\u00a0 "); },
       sampleKey},
      {"line breaks inside the key are skipped by base64",
       [](http::requestHead& h) { h.headers.set("Sec-WebSocket-Key", "dGhlIHNhbXBs\r\nZSBub25jZQ=="); },
       "dGhlIHNhbXBs\r\nZSBub25jZQ=="},
  };
  for (const auto& c : cases) {
    http::requestHead h = upgradeRequest();
    c.change(h);
    const websocket::upgradeDecision d = websocket::validateWebSocketUpgrade(h, "");
    // The message is printed to show which check refused a request that should have passed.
    EXPECT_TRUE(d.accepted) << c.name << ": " << d.message;
    EXPECT_EQ(d.key, c.wantKey) << c.name;
    EXPECT_EQ(d.subprotocol, "") << c.name;
  }
}

// Matching ignores letter case, but a browser fails the connection when the answer names a
// subprotocol it did not ask for, so its own spelling has to come back.
TEST(ValidateWebSocketUpgrade, SubprotocolEchoedAsTheBrowserWroteIt) {
  struct testCase {
    const char* name;
    std::vector<std::string> headers;
    // The name the server is ready to speak. When empty it matches nothing, whatever the browser
    // lists.
    std::string offered;
    std::string want;
  };
  // In the third row the pieces are x, TAMRINET.TOK and tamrinet.Tok; the second wins although the
  // third matches exactly, because the search stops at the first match ignoring case.
  const testCase cases[] = {
      {"exact", {"tamrinet.Tok"}, "tamrinet.Tok", "tamrinet.Tok"},
      {"browser's case kept", {"chat, TamriNet.tOK"}, "tamrinet.Tok", "TamriNet.tOK"},
      {"first matching piece", {"x", " TAMRINET.TOK ,tamrinet.Tok"}, "tamrinet.Tok",
       "TAMRINET.TOK"},
      {"not listed", {"tamrinet.other"}, "tamrinet.Tok", ""},
      {"longer piece is no match", {"tamrinet.Tokx"}, "tamrinet.Tok", ""},
      {"nothing offered", {"tamrinet.Tok"}, "", ""},
      {"no header", {}, "tamrinet.Tok", ""},
  };
  for (const auto& c : cases) {
    http::requestHead h = upgradeRequest();
    for (const auto& v : c.headers) h.headers.add("Sec-WebSocket-Protocol", v);
    const websocket::upgradeDecision d = websocket::validateWebSocketUpgrade(h, c.offered);
    // Also holds for the rows that want an empty name: finding no common subprotocol is no ground
    // for refusal.
    ASSERT_TRUE(d.accepted) << c.name;
    EXPECT_EQ(d.subprotocol, c.want) << c.name;
  }
}

// The value is base64 of the SHA-1 digest of the key's text followed by the fixed GUID of RFC
// 6455. A digest of 20 bytes gives 28 characters, the last of them padding.
TEST(WebsocketAccept, KnownAnswers) {
  EXPECT_EQ(websocket::websocketAccept(sampleKey), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // python3 -c 'import base64,hashlib; print(base64.b64encode(hashlib.sha1(b"AAAAAAAAAAAAAAAAAAAAAA==258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest()).decode())'
  EXPECT_EQ(websocket::websocketAccept("AAAAAAAAAAAAAAAAAAAAAA=="), "ICX+Yqv66kxgM0FcWaLWlFLwTAI=");
}

TEST(SwitchingProtocolsResponse, WholeAnswer) {
  websocket::upgradeDecision d;
  d.accepted = true;
  d.key = sampleKey;
  // Compared as one string, so header order, line ends and the closing blank line all count. An
  // empty subprotocol must leave its header out altogether, not send it without a value.
  EXPECT_EQ(websocket::switchingProtocolsResponse(d),
            "HTTP/1.1 101 Switching Protocols\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
            "\r\n");
  // The same decision with one field changed: the answer gains one line before the blank line and
  // nothing else moves.
  d.subprotocol = "TamriNet.tOK";
  EXPECT_EQ(websocket::switchingProtocolsResponse(d),
            "HTTP/1.1 101 Switching Protocols\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
            "Sec-WebSocket-Protocol: TamriNet.tOK\r\n"
            "\r\n");
}

}  // namespace
}  // namespace tamrinet::websocket
