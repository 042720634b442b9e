// What a route handler sees of one HTTP request, independent of the protocol that carried it.
//
// A handler reads the request head and, if it wants, the body (through readBody, optionally
// limited by limitedBodyReader), then answers by setting headers, a status and a body on the
// response; the server sends the response when the handler's coroutine returns. A handler that
// upgrades the connection (WebSocket) calls takeOver() and owns the stream from then on; the
// server neither writes to nor waits for that connection any more. A handler whose body has no
// end known in advance (a live capture) sends it as it goes through streamBody().
//
// Invariants: the request and the response live until the handler returns; the handler runs on
// the connection's strand, so it needs no lock for them.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"
#include "http/http_headers.hpp"
#include "http/request_head.hpp"

namespace tamrinet::http {

class takenConnection;  // http/http_takeover.hpp

// A response body sent while the handler produces it. The status and headers set before the
// first write go out with it; over HTTP/1.1 the body is chunked and the connection closes after
// it (so that a reader going away is seen: the server reads the connection meanwhile), over
// HTTP/2 it is the stream's DATA. The body ends when the handler returns. Only for use on the
// handler's strand, until it returns.
class responseStream {
 public:
  virtual ~responseStream() = default;

  using bytes = std::span<const std::uint8_t>;

  // Sends the pieces one after the other (after the head, the first time). Completes once the
  // connection has taken them (HTTP/1.1: the socket; HTTP/2: nghttp2, which holds little beyond
  // the peer's window), so a peer that does not read holds the writer here rather than anything
  // piling up. Fails once the peer has gone, the stream was reset or abort() was called. The
  // pieces stay the caller's; they need to live only until the write completes.
  virtual boost::asio::awaitable<common::result<void>> write(std::span<const bytes> pieces) = 0;
  boost::asio::awaitable<common::result<void>> write(bytes piece) {
    const std::array<bytes, 1> one{piece};
    co_return co_await write(std::span<const bytes>(one));
  }

  // The peer has closed its connection or reset the stream.
  virtual bool gone() const = 0;
  // Called (on the handler's strand) when the peer goes, for a handler waiting for something
  // else; at most one.
  virtual void onGone(std::function<void()> wake) = 0;

  // Ends the response at once, without the body's proper end (HTTP/1.1 closes the connection,
  // HTTP/2 resets the stream); a write in progress fails.
  virtual void abort() = 0;
};

class httpRequest {
 public:
  explicit httpRequest(requestHead head) : head_(std::move(head)) {}
  virtual ~httpRequest() = default;
  httpRequest(const httpRequest&) = delete;
  httpRequest& operator=(const httpRequest&) = delete;

  const requestHead& head() const { return head_; }
  const std::string& method() const { return head_.method; }
  const std::string& path() const { return head_.path; }
  const httpHeaders& headers() const { return head_.headers; }
  std::optional<std::string_view> header(std::string_view name) const {
    return head_.headers.get(name);
  }

  // Reads the next bytes of the body into `into`: the count, 0 at the end of the body, or an
  // error when the body cannot be read (the connection is then closed after the response).
  virtual boost::asio::awaitable<common::result<std::size_t>> readBody(std::span<char> into) = 0;

 private:
  requestHead head_;
};

class httpResponse {
 public:
  httpResponse() = default;
  virtual ~httpResponse() = default;
  httpResponse(const httpResponse&) = delete;
  httpResponse& operator=(const httpResponse&) = delete;

  httpHeaders& headers() { return headers_; }
  const httpHeaders& headers() const { return headers_; }

  // The first status set is the one sent; a body written without one is sent with 200.
  void writeHeader(int status) {
    if (status_ == 0) status_ = status;
  }
  void write(std::string_view bytes) {
    writeHeader(200);
    body_.append(bytes);
  }
  int status() const { return status_ == 0 ? 200 : status_; }
  bool written() const { return status_ != 0; }
  const std::string& body() const { return body_; }

  // The connection is closed once this response is sent ("Connection: close").
  void closeAfterResponse() { close_ = true; }
  bool closing() const { return close_; }

  // Hands the connection's stream to the caller, or nothing when the protocol cannot (HTTP/2)
  // or a response has already been started.
  virtual std::unique_ptr<takenConnection> takeOver() = 0;

  // The body as a stream (see responseStream), owned by the response; nothing when the
  // connection cannot stream. Once a handler has it, it writes its body there only. One that
  // asks for it but never writes sends an ordinary response.
  virtual responseStream* streamBody() { return nullptr; }

 private:
  httpHeaders headers_;
  int status_ = 0;
  std::string body_;
  bool close_ = false;
};

using httpHandler = std::function<boost::asio::awaitable<void>(httpRequest&, httpResponse&)>;

// The HTTP error response: the status, a plain-text body of the message and one line feed,
// "Content-Type: text/plain; charset=utf-8" and "X-Content-Type-Options: nosniff". A
// Content-Length set before is removed; other headers set before (such as Allow) stay.
void writeHttpError(httpResponse& response, int status, std::string_view message);

// Reads a request body through a byte limit. Up to `limit` bytes are handed out; a body longer
// than that fails with "http: request body too large" and marks the response to close the
// connection, since the rest of the body is left unread.
class limitedBodyReader {
 public:
  limitedBodyReader(httpRequest& request, httpResponse& response, std::size_t limit)
      : request_(request), response_(response), remaining_(limit) {}

  boost::asio::awaitable<common::result<std::size_t>> read(std::span<char> into);

 private:
  httpRequest& request_;
  httpResponse& response_;
  std::size_t remaining_;
};

}  // namespace tamrinet::http
