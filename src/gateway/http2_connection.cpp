/*
 * Serves HTTP/2 on an accepted TLS stream by placing nghttp2 between the socket and the router.
 * The reader feeds received bytes to nghttp2, whose callbacks build the streams and start a
 * coroutine for a completed request; the finished answer is submitted to nghttp2, and the writer
 * pulls out the resulting frames and sends them. These coroutines share the session, the stream
 * map and the output buffers without a lock, so the connection's executor must run them one at a
 * time. Timers double as wake signals, and a watchdog enforces the deadlines. A connection is
 * opened, then tracked, then run, and finish() ends it.
 */
#include "gateway/http2_connection.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <exception>
#include <optional>
#include <unordered_map>
#include <vector>

#include "gateway/http1_response_text.hpp"
#include "gateway/http2_response_fields.hpp"
#include "gateway/http2_stream.hpp"
#include "gateway/request_target.hpp"

namespace tamrinet::gateway {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tlsStream = takenConnection::tlsStream;
using steadyClock = std::chrono::steady_clock;
// Errors come back in the tuple instead of being thrown. A cancelled timer wait, which is how the
// coroutines here wake each other, is thus an ordinary result.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::uint32_t maxConcurrentStreams = 100;
// The window is given back only as body bytes are consumed, so this also bounds the unread body
// held for one stream.
constexpr std::uint32_t streamWindow = 65535;  // the default initial window, said explicitly
constexpr std::size_t maxContinuations = 8;
constexpr std::size_t maxSettingsEntries = 32;
// A token bucket for streams the peer resets: 200 at once, refilled at 33 a second. nghttp2 ends
// the connection of a peer that empties it.
constexpr std::uint64_t resetBurst = 200;
constexpr std::uint64_t resetsPerSecond = 33;
// Used at both ends: the writer stops collecting frames at this size, and the reader stops reading
// while this much output is unsent, which holds back a peer that sends requests without reading
// the answers.
constexpr std::size_t outputHighWater = 256 * 1024;
constexpr std::size_t readChunk = 16 * 1024;
// Counted from the last progress, not from the start, so a slow transfer that keeps moving may
// take longer.
constexpr std::chrono::seconds sendStallTimeout{30};
// After the last frame is written, what the peer still sends is read and dropped this long, so
// that it reads our GOAWAY instead of a reset.
constexpr std::chrono::seconds lingerTimeout{1};
constexpr std::size_t headerFieldOverhead = 32;  // RFC 9113 section 6.5.2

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

// The view borrows nghttp2's memory, which holds only for the duration of the callback.
std::string_view text(const std::uint8_t* p, std::size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}

// Kept alive by the coroutines and posted work that hold a shared_ptr to it, so the object and its
// nghttp2 session outlast finish() until the last of them is done. The raw pointer given to
// nghttp2 as user data depends on this.
class http2Connection final : public trackedConnection,
                              public std::enable_shared_from_this<http2Connection> {
 public:
  http2Connection(tlsStream stream, std::shared_ptr<serverContext> context, std::string remote)
      : executor_(stream.get_executor()),
        stream_(std::move(stream)),
        context_(std::move(context)),
        remote_(std::move(remote)),
        writeWake_(executor_),
        readWake_(executor_),
        watchdog_(executor_) {}

  // The id is removed here as well as in finish(), so the tracker sees it twice after a normal
  // end, and sees 0 when open() failed before track(). session_ is null if open() did not get as
  // far as creating it.
  ~http2Connection() override {
    context_->tracker.remove(id_);
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  bool open();
  // Needs an owning shared_ptr to exist already, so it cannot be part of the constructor.
  void track() { id_ = context_->tracker.add(weak_from_this()); }

  // For HTTP/2 the graceful shutdown is a GOAWAY whatever the streams are doing.
  void closeIfIdle() override {
    // Posted because the session may be touched only on the connection's executor, whatever thread
    // the caller is on.
    asio::post(executor_, [self = shared_from_this()] { self->goAwayGracefully(); });
  }

  static asio::awaitable<void> run(std::shared_ptr<http2Connection> self);

 private:
  // Holds plain references, valid while serveStream, which owns both the connection and the
  // stream, is running the handler.
  class streamRequest final : public httpRequest {
   public:
    streamRequest(http2Connection& c, http2Stream& s, requestHead head)
        : httpRequest(std::move(head)), c_(c), s_(s) {}
    asio::awaitable<common::result<std::size_t>> readBody(std::span<char> into) override {
      return c_.readBody(s_, into);
    }

   private:
    http2Connection& c_;
    http2Stream& s_;
  };

  class streamResponse final : public httpResponse {
   public:
    // The socket is shared with the other streams, so one request cannot take it away. A null
    // result tells the handler so; serveEthernet, for one, answers it with 501.
    std::unique_ptr<takenConnection> takeOver() override { return nullptr; }
  };

  static http2Connection& self(void* userData) { return *static_cast<http2Connection*>(userData); }
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* userData);
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t nameLength, const std::uint8_t* value, std::size_t valueLength,
                      std::uint8_t flags, void* userData);
  static int onFrameReceived(nghttp2_session*, const nghttp2_frame* frame, void* userData);
  static int onDataChunk(nghttp2_session* session, std::uint8_t flags, std::int32_t streamId,
                         const std::uint8_t* data, std::size_t length, void* userData);
  static int onStreamClose(nghttp2_session* session, std::int32_t streamId,
                           std::uint32_t errorCode, void* userData);
  static ssize_t readResponseBody(nghttp2_session*, std::int32_t streamId, std::uint8_t* buf,
                                  std::size_t length, std::uint32_t* dataFlags,
                                  nghttp2_data_source* source, void* userData);

  // Static, with the owner as a parameter: the shared_ptr lives in the coroutine frame and keeps
  // the connection alive across suspensions, which a bare this would not. The member coroutines
  // below are awaited underneath one of these or run().
  static asio::awaitable<void> writeLoop(std::shared_ptr<http2Connection> self);
  static asio::awaitable<void> watchdogLoop(std::shared_ptr<http2Connection> self);
  static asio::awaitable<void> serveStream(std::shared_ptr<http2Connection> self,
                                           std::shared_ptr<http2Stream> stream);

  asio::awaitable<void> reader();
  asio::awaitable<void> writer();
  asio::awaitable<void> serveRequest(http2Stream& s);
  asio::awaitable<common::result<std::size_t>> readBody(http2Stream& s, std::span<char> into);
  void submitResponse(http2Stream& s, int status, const httpHeaders& headers,
                      std::string_view body, bool headRequest);
  void startStream(const std::shared_ptr<http2Stream>& s);

  // The result shares ownership, so a stream erased from the map meanwhile stays valid for the
  // caller.
  std::shared_ptr<http2Stream> find(std::int32_t id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  // With 300000 bytes being written and 50000 of them out, 250000 remain: under the high water of
  // 262144, so the reader may go on.
  std::size_t outputSize() const { return pending_.size() + (writing_.size() - written_); }
  // A cancel while the writer is not waiting has no effect, and none is needed: the writer asks
  // nghttp2 again before it sleeps, with no suspension between that check and the wait.
  void kick() { writeWake_.cancel(); }
  // Only moves the timer earlier, which ends the pending wait and makes watchdogLoop work out the
  // deadline afresh. A deadline that moves later needs no call: the watchdog wakes at the old
  // time, finds nothing due and sleeps again.
  void rearm(steadyClock::time_point when) {
    if (when < watchdog_.expiry()) watchdog_.expires_at(when);
  }
  void onReceiveFailure(ssize_t code);
  void goAwayGracefully();
  void terminate(std::uint32_t reason);
  void beginLinger();
  void finish();
  steadyClock::time_point nextDeadline() const;
  void checkDeadlines();

  asio::any_io_executor executor_;
  tlsStream stream_;
  std::shared_ptr<serverContext> context_;
  std::string remote_;
  nghttp2_session* session_ = nullptr;
  // Holds a stream from its first HEADERS frame until onStreamClose or finish(); its handler may
  // keep it alive longer.
  std::unordered_map<std::int32_t, std::shared_ptr<http2Stream>> streams_;

  std::string pending_;  // produced by nghttp2, not yet handed to the socket
  std::string writing_;  // being written; written_ bytes of it are out
  std::size_t written_ = 0;
  asio::steady_timer writeWake_;  // cancelled when there may be something to send
  asio::steady_timer readWake_;   // cancelled when the output has drained below the high water
  asio::steady_timer watchdog_;   // the next deadline; moved earlier by rearm()

  // When bytes were last handed to nghttp2; the idle deadline counts from here.
  steadyClock::time_point lastFrame_;
  std::optional<steadyClock::time_point> headerDeadline_;  // a header block is awaited
  bool writeActive_ = false;
  steadyClock::time_point lastWriteProgress_;
  steadyClock::time_point lingerDeadline_;
  bool goingAway_ = false;     // GOAWAY submitted: no idle or header deadline any more
  bool receiveFailed_ = false;  // nghttp2 refused the input: no more is given to it
  bool lingering_ = false;
  // Set once, by finish(), and never cleared; the reader, writer and watchdog loops end on it.
  bool finished_ = false;
  std::uint64_t id_ = 0;
};

bool http2Connection::open() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  // nghttp2 copies the callbacks and options into the session, so both can be freed when this
  // function returns.
  std::unique_ptr<nghttp2_session_callbacks, void (*)(nghttp2_session_callbacks*)> callbacksGuard(
      callbacks, nghttp2_session_callbacks_del);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrameReceived);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onStreamClose);

  nghttp2_option* options = nullptr;
  if (nghttp2_option_new(&options) != 0) return false;
  std::unique_ptr<nghttp2_option, void (*)(nghttp2_option*)> optionsGuard(options,
                                                                          nghttp2_option_del);
  // From here on the window comes back only through the consume calls below. Body bytes that are
  // never consumed shrink the peer's allowance for good: with 16384 of 65535 outstanding, it may
  // send only 49151 more on that stream.
  nghttp2_option_set_no_auto_window_update(options, 1);
  nghttp2_option_set_max_settings(options, maxSettingsEntries);
  nghttp2_option_set_stream_reset_rate_limit(options, resetBurst, resetsPerSecond);
  // Going past this makes nghttp2_session_mem_recv fail, which onReceiveFailure turns into a
  // GOAWAY.
  nghttp2_option_set_max_continuations(options, maxContinuations);
  if (nghttp2_session_server_new2(&session_, callbacks, this, options) != 0) return false;

  // The advertised header list size is only advice to the peer; onHeader does the counting that
  // enforces the limit.
  const std::array<nghttp2_settings_entry, 3> settings{{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, maxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(maxHeaderBytes)},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, streamWindow},
  }};
  // This only queues the SETTINGS frame; it goes out once the writer runs.
  return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) == 0;
}

asio::awaitable<void> http2Connection::run(std::shared_ptr<http2Connection> self) {
  const auto now = steadyClock::now();
  // Both times must be set before the watchdog starts, or it would count the idle time from the
  // clock's epoch and end the connection at once. The header deadline also covers a peer that
  // connects and sends no request.
  self->lastFrame_ = now;
  self->headerDeadline_ = now + readHeaderTimeout;
  // A shutdown that began before this connection was tracked may not have called its closeIfIdle.
  // Doing it twice is harmless, as the second call returns early.
  if (self->context_->tracker.shuttingDown()) self->goAwayGracefully();
  asio::co_spawn(self->executor_, writeLoop(self), asio::detached);
  asio::co_spawn(self->executor_, watchdogLoop(self), asio::detached);
  try {
    co_await self->reader();
  } catch (const std::exception&) {
    // Only allocation can throw here; the connection is dropped, the server goes on.
  }
  // However the reader ended, this releases the writer, the watchdog and any handler waiting for a
  // body.
  self->finish();
}

asio::awaitable<void> http2Connection::writeLoop(std::shared_ptr<http2Connection> self) {
  try {
    co_await self->writer();
  } catch (const std::exception&) {
    // Closing the socket makes the reader's pending read fail, so run() ends too.
    self->finish();
  }
}

// One timer serves all deadlines: sleep until the earliest, then test each. Waking early costs
// nothing, because checkDeadlines acts only on what is really due.
asio::awaitable<void> http2Connection::watchdogLoop(std::shared_ptr<http2Connection> self) {
  while (!self->finished_) {
    self->watchdog_.expires_at(self->nextDeadline());
    co_await self->watchdog_.async_wait(tuple);  // also ends early when rearmed
    if (self->finished_) break;
    self->checkDeadlines();
  }
}

asio::awaitable<void> http2Connection::reader() {
  std::vector<std::uint8_t> input(readChunk);
  while (!finished_) {
    // Lingering is exempt, since reading must then go on to notice the peer's close.
    if (outputSize() >= outputHighWater && !lingering_) {
      // This time never comes, so the wait ends only by cancel().
      readWake_.expires_at(steadyClock::time_point::max());
      co_await readWake_.async_wait(tuple);
      continue;
    }
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(input), tuple);
    if (ec || finished_) co_return;
    // The bytes are drawn off the socket but not parsed: after a fatal error nghttp2 must not be
    // given more input.
    if (lingering_ || receiveFailed_) continue;
    lastFrame_ = steadyClock::now();
    // The callbacks run inside this call, so streams may appear or vanish before it returns. None
    // of them asks for a pause, so success means all n bytes were taken.
    ssize_t used = nghttp2_session_mem_recv(session_, input.data(), n);
    if (used < 0) onReceiveFailure(used);
    // Input can call for output, such as a SETTINGS acknowledgement, even when no request was
    // completed.
    kick();
  }
}

asio::awaitable<void> http2Connection::writer() {
  while (!finished_) {
    while (pending_.size() < outputHighWater) {
      const std::uint8_t* data = nullptr;
      // The bytes belong to nghttp2 and last only until its next call, hence the copy into
      // pending_. Collecting them also lets many small frames leave in one write.
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        finish();  // only allocation fails here
        co_return;
      }
      if (n == 0) break;
      pending_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (pending_.empty()) {
      // Wanting neither direction means that a GOAWAY has settled the session's end and no stream
      // is left to serve. A mere lack of output, for instance while flow control blocks a body,
      // leads to the wait below.
      if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
        beginLinger();
        co_return;
      }
      writeWake_.expires_at(steadyClock::time_point::max());
      co_await writeWake_.async_wait(tuple);
      continue;
    }
    // pending_ receives the cleared buffer in exchange, so its capacity is used again.
    writing_.swap(pending_);
    written_ = 0;
    writeActive_ = true;
    lastWriteProgress_ = steadyClock::now();
    // The watchdog may be asleep with no deadline at all, so it has to be told of this one.
    rearm(lastWriteProgress_ + sendStallTimeout);
    while (written_ < writing_.size()) {
      // Written piece by piece, so that each piece the socket accepts restarts the stall clock.
      auto [ec, n] = co_await stream_.async_write_some(
          asio::buffer(writing_.data() + written_, writing_.size() - written_), tuple);
      if (ec) {
        finish();
        co_return;
      }
      written_ += n;
      lastWriteProgress_ = steadyClock::now();
    }
    writing_.clear();
    written_ = 0;
    writeActive_ = false;
    // A paused reader resumes only here, after the whole batch is out, not as soon as the size
    // falls below the high water.
    readWake_.cancel();
  }
}

// Chooses the GOAWAY reason for a fatal nghttp2 code: a bad connection preface is a protocol
// error, flooding or too many continuations asks the peer to calm down, and the rest count as
// internal. Violations that nghttp2 answers with a GOAWAY of its own do not come here.
void http2Connection::onReceiveFailure(ssize_t code) {
  std::uint32_t reason = NGHTTP2_INTERNAL_ERROR;
  if (code == NGHTTP2_ERR_BAD_CLIENT_MAGIC) reason = NGHTTP2_PROTOCOL_ERROR;
  if (code == NGHTTP2_ERR_FLOODED || code == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS) {
    reason = NGHTTP2_ENHANCE_YOUR_CALM;
  }
  receiveFailed_ = true;
  terminate(reason);
}

// GOAWAY, and the connection ends once it is written.
void http2Connection::terminate(std::uint32_t reason) {
  // This and the reset below retire deadlines that may already be due. Left standing, they would
  // make nextDeadline return a past time again and again, and the watchdog would spin.
  goingAway_ = true;
  headerDeadline_.reset();
  nghttp2_session_terminate_session(session_, reason);  // no effect when one is under way
  kick();
}

void http2Connection::goAwayGracefully() {
  if (goingAway_ || finished_) return;
  goingAway_ = true;
  // The id tells the peer which requests are still answered: with 5, streams up to 5 are completed
  // and later ones must go to another connection.
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  kick();
}

// Everything is written: half-close and read until the peer closes or the linger time passes.
void http2Connection::beginLinger() {
  if (lingering_ || finished_) return;
  lingering_ = true;
  beast::error_code ignored;
  beast::get_lowest_layer(stream_).socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  lingerDeadline_ = steadyClock::now() + lingerTimeout;
  rearm(lingerDeadline_);
  // A reader paused for the output has to resume, or nobody would see the peer close.
  readWake_.cancel();
}

// Safe to repeat. Closing the socket fails pending reads and writes, and the cancels wake the
// timer waits. The session stays until the destructor but must produce no more output, because its
// body sources point at streams that may be gone once the map is cleared.
void http2Connection::finish() {
  if (finished_) return;
  finished_ = true;
  beast::error_code ignored;
  beast::get_lowest_layer(stream_).socket().close(ignored);
  writeWake_.cancel();
  readWake_.cancel();
  watchdog_.cancel();
  for (auto& [id, s] : streams_) {
    // A handler that still holds the stream sees this: readBody stops waiting, and serveRequest
    // drops its answer.
    s->closed = true;
    s->bodyArrived.cancel();
  }
  streams_.clear();
  context_->tracker.remove(id_);
}

// The earliest deadline in force, or max() for none; lingering replaces all others. With the
// socket's last progress at 12 s and a stream's at 10 s, the result is 40 s. Its conditions must
// match those in checkDeadlines, which has to clear whatever it finds due.
steadyClock::time_point http2Connection::nextDeadline() const {
  if (lingering_) return lingerDeadline_;
  auto next = steadyClock::time_point::max();
  if (headerDeadline_) next = std::min(next, *headerDeadline_);
  if (!goingAway_ && streams_.empty()) next = std::min(next, lastFrame_ + idleTimeout);
  if (writeActive_) next = std::min(next, lastWriteProgress_ + sendStallTimeout);
  for (const auto& [id, s] : streams_) {
    if (s->responding) next = std::min(next, s->lastProgress + sendStallTimeout);
  }
  return next;
}

void http2Connection::checkDeadlines() {
  const auto now = steadyClock::now();
  if (lingering_) {
    if (now >= lingerDeadline_) finish();
    return;
  }
  if (writeActive_ && now >= lastWriteProgress_ + sendStallTimeout) {
    finish();  // the peer does not read: nothing more can reach it
    return;
  }
  if (headerDeadline_ && now >= *headerDeadline_) terminate(NGHTTP2_NO_ERROR);
  // If the header deadline has just ended the connection, goingAway_ is set and this does not fire
  // as well.
  if (!goingAway_ && streams_.empty() && now >= lastFrame_ + idleTimeout) {
    terminate(NGHTTP2_NO_ERROR);
  }
  for (const auto& [id, s] : streams_) {
    if (s->responding && now >= s->lastProgress + sendStallTimeout) {
      // Cleared so that the same stall is not found again. The reset is only queued; onStreamClose
      // erases the stream when the writer sends it, so the map does not change under this loop.
      s->responding = false;
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }
  }
  kick();
}

int http2Connection::onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
  return guarded([&] {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto& c = self(userData);
    // HTTP/2 allows no other frame inside a header block, so one deadline serves the whole
    // connection. A deadline already running, as for the first request, is kept.
    if (!c.headerDeadline_) {
      c.headerDeadline_ = steadyClock::now() + readHeaderTimeout;
      c.rearm(*c.headerDeadline_);
    }
    // Trailers arrive as HEADERS too, but belong to a stream that already exists.
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto s = std::make_shared<http2Stream>(frame->hd.stream_id, c.executor_);
    s->head.protocol = "HTTP/2.0";
    s->head.remoteAddress = c.remote_;
    s->head.secure = true;
    c.streams_.emplace(frame->hd.stream_id, std::move(s));
    return 0;
  });
}

int http2Connection::onHeader(nghttp2_session*, const nghttp2_frame* frame,
                              const std::uint8_t* name, std::size_t nameLength,
                              const std::uint8_t* value, std::size_t valueLength, std::uint8_t,
                              void* userData) {
  return guarded([&] {
    // Trailer fields are ignored; only those of the request itself are kept.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto s = self(userData).find(frame->hd.stream_id);
    if (!s || s->headerTooLarge) return 0;
    s->headerBytes += nameLength + valueLength + headerFieldOverhead;
    if (s->headerBytes > maxHeaderBytes) {
      // The rest of the block is still decoded (the HPACK state must follow) but not kept.
      s->headerTooLarge = true;
      s->head.headers = httpHeaders();
      return 0;
    }
    std::string_view n = text(name, nameLength);
    std::string_view v = text(value, valueLength);
    if (n == ":method") {
      s->head.method = v;
    } else if (n == ":path") {
      s->head.target = v;
    } else if (n == ":authority") {
      // Kept apart from the headers: serveRequest makes it the Host header, or the target of a
      // CONNECT.
      s->authority = v;
    } else if (!n.starts_with(':')) {
      // Other pseudo-header fields, such as :scheme, are dropped here.
      s->head.headers.add(n, v);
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
      // Done before startStream, so a request without a body already reads as ended when its
      // handler begins.
      s->bodyEnded = true;
      s->bodyArrived.cancel();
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
      // Nobody will read these bytes, so their window is returned at once; otherwise they would
      // eat into the connection window that the other streams share.
      nghttp2_session_consume(session, streamId, length);
      return 0;
    }
    // Not consumed yet: readBody returns the window as the handler takes the bytes, which slows
    // the peer to the handler's pace.
    s->body.append(reinterpret_cast<const char*>(data), length);
    s->bodyArrived.cancel();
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
  s->bodyArrived.cancel();
  c.streams_.erase(streamId);
  // With no stream left the idle deadline applies again, and the watchdog may be sleeping past it.
  if (c.streams_.empty()) c.rearm(c.lastFrame_ + idleTimeout);
  return 0;
}

// Called by nghttp2 while the writer collects output. If length is 16384 each time, a body of
// 40000 bytes goes out as 16384, 16384 and 7232, the last with the EOF flag.
ssize_t http2Connection::readResponseBody(nghttp2_session*, std::int32_t, std::uint8_t* buf,
                                          std::size_t length, std::uint32_t* dataFlags,
                                          nghttp2_data_source* source, void*) {
  auto* s = static_cast<http2Stream*>(source->ptr);
  std::size_t n = std::min(length, s->responseBody.size() - s->responseSent);
  std::memcpy(buf, s->responseBody.data() + s->responseSent, n);
  s->responseSent += n;
  // nghttp2 asks for data only when the peer's window has room, so a peer that withholds window
  // lets this time grow old.
  s->lastProgress = steadyClock::now();
  if (s->responseSent == s->responseBody.size()) {
    *dataFlags |= NGHTTP2_DATA_FLAG_EOF;
    // Everything is now in nghttp2's hands; from here the socket's own stall deadline applies.
    s->responding = false;
  }
  return static_cast<ssize_t>(n);
}

void http2Connection::startStream(const std::shared_ptr<http2Stream>& s) {
  if (s->headerTooLarge) {
    // As HTTP/1.1 answers an oversized header, but only this stream ends.
    httpHeaders headers;
    headers.set("Content-Type", "text/plain; charset=utf-8");
    // No handler will run, so this makes onDataChunk discard any body that still arrives.
    s->handlerDone = true;
    submitResponse(*s, 431, headers, "431 Request Header Fields Too Large", false);
    return;
  }
  asio::co_spawn(executor_, serveStream(shared_from_this(), s), asio::detached);
}

asio::awaitable<void> http2Connection::serveStream(std::shared_ptr<http2Connection> self,
                                                   std::shared_ptr<http2Stream> s) {
  try {
    co_await self->serveRequest(*s);
  } catch (const std::exception&) {
    if (!s->closed) {
      // A throwing handler costs only its own stream; the others continue.
      nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
    }
  }
  s->handlerDone = true;
  // What the handler left unread is dropped and its window given back.
  if (!s->closed && s->unreadBody() > 0) {
    // On a closed stream this is skipped, because onStreamClose has already returned the
    // connection's share.
    nghttp2_session_consume(self->session_, s->id, s->unreadBody());
  }
  s->body.clear();
  s->bodyRead = 0;
  self->kick();
}

asio::awaitable<void> http2Connection::serveRequest(http2Stream& s) {
  // The stream may have been reset between being started and running here.
  if (s.closed || finished_) co_return;
  requestHead head = std::move(s.head);
  // An HTTP/2 request may name its host only in :authority, while handlers look for Host. A Host
  // header the peer did send is left alone.
  if (!s.authority.empty() && !head.headers.has("Host")) head.headers.add("Host", s.authority);
  // CONNECT names its target in :authority, the authority-form of HTTP/1.1.
  if (head.method == "CONNECT") head.target = s.authority;
  // Noted now, because head is moved into the request below.
  const bool headRequest = head.method == "HEAD";
  s.expectContinue = headerNameEquals(head.headers.get("Expect").value_or(""), "100-continue");
  streamResponse response;
  // The target "*" means the server as a whole and has no path to route.
  if (head.target == "*" && head.method == "OPTIONS") {
    response.writeHeader(200);
  } else if (auto target = parseRequestTarget(head.target)) {
    head.path = std::move(target->path);
    head.rawQuery = std::move(target->rawQuery);
    streamRequest request(*this, s, std::move(head));
    co_await context_->routes.serve(request, response);
  } else {
    writeHttpError(response, 400, "400 Bad Request");
  }
  // The handler may have run long enough for the stream to close. The object is still alive
  // through serveStream, but nghttp2 no longer knows the id.
  if (s.closed || finished_) co_return;
  submitResponse(s, response.status(), response.headers(), response.body(), headRequest);
}

// Returns at least one byte, 0 at the end of the body, or an error if the stream broke off first.
// A body of 10000 bytes read into 4096 yields 4096, 4096, 1808 and then 0.
asio::awaitable<common::result<std::size_t>> http2Connection::readBody(http2Stream& s,
                                                                       std::span<char> into) {
  if (into.empty()) co_return 0;
  // The 100 response waits for the first read, so a handler that refuses without reading never
  // invites the body.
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
    // Buffered bytes come before the end check, because END_STREAM may already have arrived while
    // data is still unread.
    if (s.unreadBody() > 0) {
      std::size_t n = std::min(into.size(), s.unreadBody());
      std::memcpy(into.data(), s.body.data() + s.bodyRead, n);
      s.bodyRead += n;
      if (s.bodyRead == s.body.size()) {
        s.body.clear();
        s.bodyRead = 0;
      }
      if (!s.closed) nghttp2_session_consume(session_, s.id, n);
      // The bytes just consumed may call for a WINDOW_UPDATE, which only the writer can send.
      kick();
      co_return n;
    }
    if (s.bodyEnded) co_return 0;
    if (s.closed || finished_) co_return common::fail(common::error::truncated());
    s.bodyArrived.expires_at(steadyClock::time_point::max());
    // No suspension lies between the checks above and this wait, so an arrival cannot slip in
    // unnoticed.
    co_await s.bodyArrived.async_wait(tuple);
  }
}

void http2Connection::submitResponse(http2Stream& s, int status, const httpHeaders& headers,
                                     std::string_view body, bool headRequest) {
  const bool sendBody = statusAllowsBody(status) && !headRequest && !body.empty();
  // The length given is that of the full body even when it is not sent, as for HEAD.
  auto fields = http2ResponseFields(status, headers, body.size(),
                                    formatHttpDate(std::chrono::system_clock::now()));
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (auto& [name, value] : fields) {
    // The entries point into fields; without the no-copy flags nghttp2 copies them on submission,
    // so fields may go when this function returns.
    nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()),
                   reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  if (!sendBody) {
    // With no data provider the HEADERS frame itself ends the stream.
    nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), nullptr);
  } else {
    // Copied into the stream, because the handler's response object is gone before nghttp2 has
    // asked for all of the body.
    s.responseBody.assign(body);
    s.responseSent = 0;
    s.responding = true;
    s.lastProgress = steadyClock::now();
    rearm(s.lastProgress + sendStallTimeout);
    nghttp2_data_provider provider{};
    // A raw pointer, good for as long as streams_ holds the stream, which is until nghttp2 reports
    // it closed or finish() stops the output.
    provider.source.ptr = &s;
    provider.read_callback = readResponseBody;
    nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), &provider);
  }
  kick();
}

}  // namespace

void startHttp2Connection(tlsStream stream, std::shared_ptr<serverContext> context,
                          std::string remote) {
  // Taken before the stream is moved into the connection.
  asio::any_io_executor executor = stream.get_executor();
  auto connection =
      std::make_shared<http2Connection>(std::move(stream), std::move(context), std::move(remote));
  if (!connection->open()) return;  // out of memory: the socket closes with the object
  // Comes before run(), which checks for a shutdown already under way; in the other order a
  // shutdown starting in between could miss this connection.
  connection->track();
  asio::co_spawn(executor, http2Connection::run(std::move(connection)), asio::detached);
}

}  // namespace tamrinet::gateway
