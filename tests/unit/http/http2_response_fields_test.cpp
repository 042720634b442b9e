#include "http/http2_response_fields.hpp"

#include <gtest/gtest.h>

namespace tamrinet::http {
namespace {

constexpr const char* fixedDate = "Wed, 01 May 2024 12:00:00 GMT";
using fields = std::vector<http2Field>;

TEST(Http2ResponseFields, LowerCaseNamesWithoutConnectionSpecificFields) {
  // The WebSocket refusal sets Connection and Upgrade; HTTP/2 forbids both (RFC 9113 8.2.2), and
  // a peer would reject an upper-case name as malformed.
  httpHeaders h;
  h.set("Connection", "Upgrade");
  h.set("Upgrade", "websocket");
  h.set("Keep-Alive", "timeout=5");
  h.set("Proxy-Connection", "keep-alive");
  h.set("Transfer-Encoding", "chunked");
  h.set("Content-Length", "999");  // a stale length never reaches the wire
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.add("X-Two", "a");
  h.add("x-two", "b");
  EXPECT_EQ(http2ResponseFields(426, h, 19, fixedDate),
            (fields{{":status", "426"},
                    {"content-type", "text/plain; charset=utf-8"},
                    {"x-two", "a"},
                    {"x-two", "b"},
                    {"date", fixedDate},
                    {"content-length", "19"}}));
}

TEST(Http2ResponseFields, LengthAndDateFollowTheStatusAndTheHandler) {
  httpHeaders h;
  h.set("Date", "Thu, 02 May 2024 00:00:00 GMT");
  h.set("Location", "/health\r\nSet-Cookie: x");
  struct testCase {
    int status;
    bool length;
  };
  for (auto [status, length] : {testCase{204, false}, testCase{304, false}, testCase{301, true},
                                testCase{200, true}}) {
    SCOPED_TRACE(status);
    fields expected{{":status", std::to_string(status)},
                    {"date", "Thu, 02 May 2024 00:00:00 GMT"},
                    {"location", "/health  Set-Cookie: x"}};
    if (length) expected.emplace_back("content-length", "0");
    EXPECT_EQ(http2ResponseFields(status, h, 0, fixedDate), expected);
    EXPECT_EQ(statusAllowsBody(status), length);
  }
  // A body streamed as it is produced has no length to tell.
  EXPECT_EQ(http2ResponseFields(200, httpHeaders{}, std::nullopt, fixedDate),
            (fields{{":status", "200"}, {"date", fixedDate}}));
}

}  // namespace
}  // namespace tamrinet::http
