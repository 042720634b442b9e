// What a route handler sees of one HTTP request, independent of the protocol that carried it.
//
// A handler reads the request head and, if it wants, the body (through readBody, optionally
// limited by limitedBodyReader), then answers by setting headers, a status and a body on the
// response; the server sends the response when the handler's coroutine returns. A handler that
// upgrades the connection (WebSocket) calls takeOver() and owns the stream from then on; the
// server neither writes to nor waits for that connection any more.
//
// Invariants: the request and the response live until the handler returns; the handler runs on
// the connection's strand, so it needs no lock for them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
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
