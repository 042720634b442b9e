// The state of one HTTP/2 request stream, shared by the connection (nghttp2's callbacks) and the
// coroutine running the stream's handler. Only touched on the connection's strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "common/wake_signal.hpp"
#include "http/http2_request_head.hpp"

namespace tamrinet::http {

struct http2Stream {
  http2Stream(std::int32_t streamId, const boost::asio::any_io_executor& executor)
      : id(streamId), bodyArrived(executor), bodyTaken(executor) {}

  std::int32_t id;

  // The request header, filled field by field.
  http2RequestHeader header;

  // DATA received and not yet read by the handler; its bytes are consumed (the window reopens)
  // as the handler reads them.
  std::string body;
  std::size_t bodyRead = 0;
  bool bodyEnded = false;  // END_STREAM received
  bool expectContinue = false;  // "Expect: 100-continue": 100 goes out at the first read
  bool continueSent = false;
  common::wakeSignal bodyArrived;  // wakes the handler waiting for body bytes

  bool closed = false;       // nghttp2 closed the stream (done or reset)
  bool handlerDone = false;  // later DATA is consumed and dropped at once

  // The response body while nghttp2 takes it out in DATA frames.
  std::string responseBody;
  std::size_t responseSent = 0;
  bool responding = false;  // body bytes left to send
  std::chrono::steady_clock::time_point lastProgress;

  // A response body streamed while the handler produces it (responseStream): nghttp2 takes what
  // was written and is deferred while nothing waits; END_STREAM follows once the handler has
  // returned.
  bool headRequest = false;
  bool streamed = false;     // the response went out as a stream
  bool streamEnded = false;  // its handler has returned
  bool resetSent = false;    // the handler cut it off
  common::wakeSignal bodyTaken;     // nghttp2 took response bytes, or the stream closed
  std::function<void()> goneWake;   // the handler's, called when the stream closes

  std::size_t unreadBody() const { return body.size() - bodyRead; }
};

}  // namespace tamrinet::http
