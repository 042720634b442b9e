// The bytes of an HTTP/1.1 response head and body (RFC 9112 section 4 and 6). The server owns the
// framing: Content-Length follows the body actually written (a handler's is replaced), and a
// connection that closes says "Connection: close" in place of any Connection the handler set.
// While the connection stays open a handler's Connection header is sent as set: the WebSocket
// upgrade refusals need "Connection: Upgrade".
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

#include "http/http_headers.hpp"

namespace tamrinet::http {

std::string_view reasonPhrase(int status);

// IMF-fixdate (RFC 9110 section 5.6.7): "Sun, 06 Nov 1994 08:49:37 GMT".
std::string formatHttpDate(std::chrono::system_clock::time_point when);

// formatHttpDate of the last second asked for, formatted again only when the second changes: a
// connection serving many requests a second formats its Date once a second.
class httpDateCache {
 public:
  std::string_view at(std::chrono::system_clock::time_point when);

 private:
  std::time_t second_ = 0;
  std::string text_;
};

// How the end of a body is told: its length, its last chunk (a body sent as it is produced), or
// the end of the connection (the same to an HTTP/1.0 client, which knows no chunks).
enum class bodyFraming { contentLength, chunked, untilClose };

struct http1Framing {
  bool headRequest = false;        // the head is sent, the body is not
  bool close = false;              // "Connection: close"
  bool announceKeepAlive = false;  // "Connection: keep-alive" (an HTTP/1.0 client asked for it)
  bodyFraming body = bodyFraming::contentLength;
};

// 1xx, 204 and 304 carry neither a body nor Content-Length. A Date header is added unless the
// handler set one.
std::string serializeHttp1Response(int status, const httpHeaders& headers, std::string_view body,
                                   const http1Framing& framing, std::string_view date);

// The head alone (through the blank line), appended to `out`: the body follows it as it is, unless
// http1BodySent says no. For a connection that reuses one buffer and writes head and body at once.
void appendHttp1ResponseHead(std::string& out, int status, const httpHeaders& headers,
                             std::size_t bodySize, const http1Framing& framing,
                             std::string_view date);
bool http1BodySent(int status, const http1Framing& framing);

// A chunk's size line ("1a2b\r\n"): the chunk's bytes and "\r\n" follow it (RFC 9112 section 7.1).
std::string http1ChunkSize(std::size_t size);
inline constexpr std::string_view http1ChunkEnd = "\r\n";
inline constexpr std::string_view http1LastChunk = "0\r\n\r\n";

}  // namespace tamrinet::http
