// The connection's half that nghttp2 calls into: request header fields gathered per stream, the
// handler started once the header block is complete, request bodies handed to the handler as it
// reads (reopening the window only then), and the response given to nghttp2 to send: whole, or
// streamed as the handler writes it (streamWrite), nghttp2 deferring the stream while nothing
// waits.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <cstring>
#include <exception>
#include <string_view>
#include <vector>

#include "common/task_failure.hpp"
#include "http/http1_response_text.hpp"
#include "http/http2_response_fields.hpp"
#include "http/http2_connection_impl.hpp"
#include "http/request_target.hpp"

namespace tamrinet::http::h2 {

namespace {

// nghttp2 is C: nothing may be thrown through it. A callback that fails (only allocation can)
// makes nghttp2 end the connection.
template <class Body>
int guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception&) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

std::string_view text(const std::uint8_t* p, std::size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}

}  // namespace

int http2Connection::onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
  return guarded([&] {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto& c = self(userData);
    if (!c.headerDeadline_) {
      c.headerDeadline_ = steadyClock::now() + readHeaderTimeout;
      c.rearm(*c.headerDeadline_);
    }
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto s = std::make_shared<http2Stream>(frame->hd.stream_id, c.executor_);
    s->header.head.protocol = "HTTP/2.0";
    s->header.head.remoteAddress = c.remote_;
    s->header.head.secure = true;
    c.streams_.emplace(frame->hd.stream_id, std::move(s));
    return 0;
  });
}

int http2Connection::onHeader(nghttp2_session*, const nghttp2_frame* frame,
                              const std::uint8_t* name, std::size_t nameLength,
                              const std::uint8_t* value, std::size_t valueLength, std::uint8_t,
                              void* userData) {
  return guarded([&] {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    if (auto s = self(userData).find(frame->hd.stream_id)) {
      addHttp2Field(s->header, text(name, nameLength), text(value, valueLength), maxHeaderBytes);
    }
    return 0;
  });
}

int http2Connection::onFrameReceived(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
  return guarded([&] {
    auto& c = self(userData);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto s = c.find(frame->hd.stream_id);
    if (frame->hd.type == NGHTTP2_HEADERS) c.headerDeadline_.reset();  // the block is complete
    if (!s) return 0;
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      s->bodyEnded = true;
      s->bodyArrived.notify();
    }
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      c.startStream(s);
    }
    return 0;
  });
}

int http2Connection::onDataChunk(nghttp2_session* session, std::uint8_t, std::int32_t streamId,
                                 const std::uint8_t* data, std::size_t length, void* userData) {
  return guarded([&] {
    auto s = self(userData).find(streamId);
    if (!s || s->handlerDone) {
      nghttp2_session_consume(session, streamId, length);
      return 0;
    }
    s->body.append(reinterpret_cast<const char*>(data), length);
    s->bodyArrived.notify();
    return 0;
  });
}

int http2Connection::onStreamClose(nghttp2_session* session, std::int32_t streamId, std::uint32_t,
                                   void* userData) {
  auto& c = self(userData);
  auto s = c.find(streamId);
  if (!s) return 0;
  // Bytes never read still count against the connection's window.
  if (s->unreadBody() > 0) nghttp2_session_consume_connection(session, s->unreadBody());
  s->body.clear();
  s->bodyRead = 0;
  s->closed = true;
  s->responding = false;
  s->bodyArrived.notify();
  c.wakeStreamHandler(*s);
  c.streams_.erase(streamId);
  if (c.streams_.empty()) c.rearm(c.lastFrame_ + idleTimeout);
  return 0;
}

ssize_t http2Connection::readResponseBody(nghttp2_session*, std::int32_t, std::uint8_t* buf,
                                          std::size_t length, std::uint32_t* dataFlags,
                                          nghttp2_data_source* source, void*) {
  auto* s = static_cast<http2Stream*>(source->ptr);
  std::size_t n = std::min(length, s->responseBody.size() - s->responseSent);
  std::memcpy(buf, s->responseBody.data() + s->responseSent, n);
  s->responseSent += n;
  s->lastProgress = steadyClock::now();
  if (s->responseSent == s->responseBody.size()) {
    s->responding = false;
    if (!s->streamed || s->streamEnded) {
      *dataFlags |= NGHTTP2_DATA_FLAG_EOF;
    } else {
      // A stream waits for its handler's next write: nothing is due meanwhile.
      s->responseBody.clear();
      s->responseSent = 0;
      if (n == 0) return NGHTTP2_ERR_DEFERRED;
    }
  }
  if (s->streamed) s->bodyTaken.notify();
  return static_cast<ssize_t>(n);
}

void http2Connection::startStream(const std::shared_ptr<http2Stream>& s) {
  if (s->header.tooLarge) {
    // As HTTP/1.1 answers an oversized header, but only this stream ends.
    httpHeaders headers;
    headers.set("Content-Type", "text/plain; charset=utf-8");
    s->handlerDone = true;
    submitResponse(*s, 431, headers, "431 Request Header Fields Too Large", false);
    return;
  }
  // A handler that threw (only allocation can) has its stream reset; the connection goes on.
  asio::co_spawn(executor_, serveStream(shared_from_this(), s),
                 common::onTaskFailure("HTTP/2 stream", [self = shared_from_this(), s] {
                   if (!s->closed) {
                     nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, s->id,
                                               NGHTTP2_INTERNAL_ERROR);
                   }
                   self->endHandler(*s);
                 }));
}

asio::awaitable<void> http2Connection::serveStream(std::shared_ptr<http2Connection> self,
                                                   std::shared_ptr<http2Stream> s) {
  co_await self->serveRequest(*s);
  self->endHandler(*s);
}

void http2Connection::endHandler(http2Stream& s) {
  s.handlerDone = true;
  // What the handler left unread is dropped and its window given back.
  if (!s.closed && s.unreadBody() > 0) nghttp2_session_consume(session_, s.id, s.unreadBody());
  s.body.clear();
  s.bodyRead = 0;
  kick();
}

asio::awaitable<void> http2Connection::serveRequest(http2Stream& s) {
  if (s.closed || finished_) co_return;
  requestHead head = http2RequestHead(std::move(s.header));
  const bool headRequest = head.method == "HEAD";
  s.headRequest = headRequest;
  s.expectContinue = headerNameEquals(head.headers.get("Expect").value_or(""), "100-continue");
  streamResponse response(*this, s);
  if (head.target == "*" && head.method == "OPTIONS") {
    response.writeHeader(200);
  } else if (auto target = parseRequestTarget(head.target)) {
    head.path = std::move(target->path);
    head.rawQuery = std::move(target->rawQuery);
    streamRequest request(*this, s, std::move(head));
    co_await context_->routes.serve(request, response);
    s.goneWake = nullptr;  // the handler, and whatever its wake refers to, is gone
  } else {
    writeHttpError(response, 400, "400 Bad Request");
  }
  if (s.closed || finished_) co_return;
  if (s.streamed) {
    s.streamEnded = true;
    nghttp2_session_resume_data(session_, s.id);
    kick();
    co_return;
  }
  submitResponse(s, response.status(), response.headers(), response.body(), headRequest);
}

asio::awaitable<common::result<void>> http2Connection::streamWrite(
    http2Stream& s, const httpResponse& response,
    std::span<const std::span<const std::uint8_t>> pieces) {
  auto closed = [] {
    return common::fail(common::error("response stream closed", common::errorKind::closed));
  };
  if (s.closed || s.resetSent || finished_) co_return closed();
  if (!s.streamed) {
    s.streamed = true;
    auto fields = http2ResponseFields(response.status(), response.headers(), std::nullopt,
                                      formatHttpDate(std::chrono::system_clock::now()));
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (auto& [name, value] : fields) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()),
                     reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    provider.source.ptr = &s;
    provider.read_callback = readResponseBody;
    const bool body = statusAllowsBody(response.status()) && !s.headRequest;
    nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), body ? &provider : nullptr);
    kick();
  }
  if (s.headRequest) co_return common::result<void>{};
  if (s.responseSent > 0) {  // what nghttp2 took is dropped, so the buffer stays small
    s.responseBody.erase(0, s.responseSent);
    s.responseSent = 0;
  }
  for (auto piece : pieces) {
    s.responseBody.append(reinterpret_cast<const char*>(piece.data()), piece.size());
  }
  if (s.responseBody.empty()) co_return common::result<void>{};
  if (!s.responding) {
    s.responding = true;
    s.lastProgress = steadyClock::now();
    rearm(s.lastProgress + sendStallTimeout);
  }
  nghttp2_session_resume_data(session_, s.id);
  kick();
  while (s.responseBody.size() - s.responseSent > streamedBodyHighWater) {
    if (s.closed || s.resetSent || finished_) co_return closed();
    co_await s.bodyTaken.wait();
  }
  if (s.closed || s.resetSent || finished_) co_return closed();
  co_return common::result<void>{};
}

void http2Connection::resetStream(http2Stream& s) {
  if (s.closed || s.resetSent || finished_) return;
  s.resetSent = true;
  s.responding = false;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_CANCEL);
  s.bodyTaken.notify();
  kick();
}

void http2Connection::wakeStreamHandler(http2Stream& s) {
  s.bodyTaken.notify();
  if (auto wake = std::move(s.goneWake)) {
    s.goneWake = nullptr;
    wake();
  }
}

asio::awaitable<common::result<std::size_t>> http2Connection::readBody(http2Stream& s,
                                                                       std::span<char> into) {
  if (into.empty()) co_return 0;
  if (s.expectContinue && !s.continueSent && !s.bodyEnded && !s.closed) {
    s.continueSent = true;
    static constexpr std::string_view status = ":status";
    static constexpr std::string_view code = "100";
    nghttp2_nv field{reinterpret_cast<std::uint8_t*>(const_cast<char*>(status.data())),
                     reinterpret_cast<std::uint8_t*>(const_cast<char*>(code.data())), status.size(),
                     code.size(), NGHTTP2_NV_FLAG_NONE};
    nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, s.id, nullptr, &field, 1, nullptr);
    kick();
  }
  for (;;) {
    if (s.unreadBody() > 0) {
      std::size_t n = std::min(into.size(), s.unreadBody());
      std::memcpy(into.data(), s.body.data() + s.bodyRead, n);
      s.bodyRead += n;
      if (s.bodyRead == s.body.size()) {
        s.body.clear();
        s.bodyRead = 0;
      }
      if (!s.closed) nghttp2_session_consume(session_, s.id, n);
      kick();
      co_return n;
    }
    if (s.bodyEnded) co_return 0;
    if (s.closed || finished_) co_return common::fail(common::error::truncated());
    co_await s.bodyArrived.wait();
  }
}

void http2Connection::submitResponse(http2Stream& s, int status, const httpHeaders& headers,
                                     std::string_view body, bool headRequest) {
  const bool sendBody = statusAllowsBody(status) && !headRequest && !body.empty();
  auto fields = http2ResponseFields(status, headers, body.size(),
                                    formatHttpDate(std::chrono::system_clock::now()));
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (auto& [name, value] : fields) {
    nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()),
                   reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  if (!sendBody) {
    nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), nullptr);
  } else {
    s.responseBody.assign(body);
    s.responseSent = 0;
    s.responding = true;
    s.lastProgress = steadyClock::now();
    rearm(s.lastProgress + sendStallTimeout);
    nghttp2_data_provider provider{};
    provider.source.ptr = &s;
    provider.read_callback = readResponseBody;
    nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), &provider);
  }
  kick();
}

}  // namespace tamrinet::http::h2
