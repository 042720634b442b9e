#include "http/http1_response_text.hpp"

#include <gtest/gtest.h>

namespace tamrinet::http {
namespace {

constexpr const char* date = "Wed, 01 May 2024 12:00:00 GMT";

TEST(Http1ResponseText, ServerOwnsFramingHeaders) {
  httpHeaders h;
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("Content-Length", "999");  // a stale length set by a handler never reaches the wire
  h.set("Transfer-Encoding", "chunked");
  h.set("Allow", "POST");
  EXPECT_EQ(serializeHttp1Response(405, h, "method not allowed\n", {}, date),
            "HTTP/1.1 405 Method Not Allowed\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Allow: POST\r\n"
            "Date: Wed, 01 May 2024 12:00:00 GMT\r\n"
            "Content-Length: 19\r\n"
            "\r\n"
            "method not allowed\n");
}

TEST(Http1ResponseText, HandlerConnectionStandsUnlessTheConnectionCloses) {
  httpHeaders h;
  h.set("Connection", "Upgrade");
  h.set("Upgrade", "websocket");
  EXPECT_EQ(serializeHttp1Response(426, h, "", {}, date),
            "HTTP/1.1 426 Upgrade Required\r\n"
            "Connection: Upgrade\r\n"
            "Upgrade: websocket\r\n"
            "Date: Wed, 01 May 2024 12:00:00 GMT\r\n"
            "Content-Length: 0\r\n"
            "\r\n");
  http1Framing close;
  close.close = true;
  EXPECT_EQ(serializeHttp1Response(426, h, "", close, date),
            "HTTP/1.1 426 Upgrade Required\r\n"
            "Upgrade: websocket\r\n"
            "Date: Wed, 01 May 2024 12:00:00 GMT\r\n"
            "Content-Length: 0\r\n"
            "Connection: close\r\n"
            "\r\n");
}

TEST(Http1ResponseText, HeadNoContentAndClose) {
  httpHeaders h;
  http1Framing head;
  head.headRequest = true;
  EXPECT_EQ(serializeHttp1Response(200, h, "{}\n", head, date),
            "HTTP/1.1 200 OK\r\nDate: Wed, 01 May 2024 12:00:00 GMT\r\nContent-Length: 3\r\n\r\n");
  http1Framing close;
  close.close = true;
  EXPECT_EQ(serializeHttp1Response(204, h, "ignored", close, date),
            "HTTP/1.1 204 No Content\r\nDate: Wed, 01 May 2024 12:00:00 GMT\r\n"
            "Connection: close\r\n\r\n");
  http1Framing keep;
  keep.announceKeepAlive = true;
  EXPECT_EQ(serializeHttp1Response(201, h, "", keep, date),
            "HTTP/1.1 201 Created\r\nDate: Wed, 01 May 2024 12:00:00 GMT\r\nContent-Length: 0\r\n"
            "Connection: keep-alive\r\n\r\n");
}

TEST(Http1ResponseText, LineBreaksInValuesCannotSplitTheResponse) {
  httpHeaders h;
  h.set("Location", "/a\r\nSet-Cookie: x=1");
  std::string text = serializeHttp1Response(301, h, "", {}, date);
  EXPECT_NE(text.find("Location: /a  Set-Cookie: x=1\r\n"), std::string::npos) << text;
}

TEST(Http1ResponseText, HttpDate) {
  using namespace std::chrono;
  auto when = sys_days{year{1994} / 11 / 6} + 8h + 49min + 37s + 999ms;
  EXPECT_EQ(formatHttpDate(when), "Sun, 06 Nov 1994 08:49:37 GMT");
}

}  // namespace
}  // namespace tamrinet::http
