#include "http/http1_connection.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/awaitable_tuple.hpp"
#include "common/task_failure.hpp"
#include "http/http1_request_checks.hpp"
#include "http/http1_response_text.hpp"
#include "http/http1_streamed_body.hpp"
#include "http/http_takeover.hpp"
#include "http/read_deadline.hpp"
#include "http/request_target.hpp"

namespace tamrinet::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace beastHttp = beast::http;  // not our own tamrinet::http
using tcp = asio::ip::tcp;
using steadyClock = std::chrono::steady_clock;
using common::tuple;

constexpr std::size_t readChunk = 16 * 1024;
// Reads that complete a request header read at most this much at a time.
constexpr std::size_t headerReadChunk = 64 * 1024;
// After a response that closes the connection, unread request bytes are drained for this long
// before the socket closes, so that the peer reads the response instead of a reset.
constexpr std::chrono::seconds lingerTimeout{1};
constexpr std::string_view continueLine = "HTTP/1.1 100 Continue\r\n\r\n";

bool equalsIgnoreCase(std::string_view a, std::string_view b) { return headerNameEquals(a, b); }

// True when the comma-separated header value lists the token.
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (equalsIgnoreCase(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool isHttpParseError(const beast::error_code& ec) {
  static const auto& category = beastHttp::make_error_code(beastHttp::error::bad_target).category();
  return ec.category() == category && ec != beastHttp::error::end_of_stream &&
         ec != beastHttp::error::partial_message;
}

template <class Stream>
class http1Connection final : public trackedConnection,
                              public std::enable_shared_from_this<http1Connection<Stream>> {
 public:
  static constexpr bool isTls = std::is_same_v<Stream, takenConnection::tlsStream>;

  http1Connection(Stream stream, std::shared_ptr<serverContext> context, std::string remote)
      : executor_(stream.get_executor()),
        stream_(std::in_place, std::move(stream)),
        context_(std::move(context)),
        remote_(std::move(remote)),
        buffer_(maxHeaderBytes + readChunk) {}

  ~http1Connection() override { context_->tracker.remove(id_); }

  void track() {
    id_ = context_->tracker.add(this->weak_from_this());
    deadline_.emplace(executor_, this->weak_from_this(), [this] { closeStream(); });
    if constexpr (!isTls) {
      // Lets a response go out at once when the socket takes it (see writeAll).
      beast::error_code ignored;
      lowest().socket().non_blocking(true, ignored);
    }
  }

  void closeIfIdle() override {
    asio::post(executor_, [self = this->shared_from_this()] {
      if (self->idle_) self->closeStream();
    });
  }

  static asio::awaitable<void> run(std::shared_ptr<http1Connection> self) {
    const bool linger = co_await self->serveConnection();
    self->deadline_->stop();
    if (linger && self->stream_) co_await self->lingeringClose();
    self->closeStream();
  }

  // For a run() that threw (only allocation can): the connection is dropped, the server goes on.
  static auto onFailure(std::shared_ptr<http1Connection> self) {
    return common::onTaskFailure("HTTP/1 connection", [self] {
      self->deadline_->stop();
      self->closeStream();
    });
  }

 private:
  class connectionRequest final : public httpRequest {
   public:
    connectionRequest(http1Connection& c, requestHead head) : httpRequest(std::move(head)), c_(c) {}
    asio::awaitable<common::result<std::size_t>> readBody(std::span<char> into) override {
      return c_.readBody(into);
    }

   private:
    http1Connection& c_;
  };

  class connectionResponse final : public httpResponse {
   public:
    explicit connectionResponse(http1Connection& c) : c_(c) {}
    std::unique_ptr<takenConnection> takeOver() override { return c_.takeOver(*this); }
    responseStream* streamBody() override { return c_.streamBody(*this); }

   private:
    http1Connection& c_;
  };
  friend class http1StreamedBody<http1Connection>;

  auto& lowest() { return beast::get_lowest_layer(*stream_); }

  // What requests are read from and responses written to: the socket itself for plain HTTP, whose
  // time limits are deadline_'s rather than the stream's (those would arm and cancel a timer on
  // every read).
  auto& transport() {
    if constexpr (isTls) {
      return *stream_;
    } else {
      return lowest().socket();
    }
  }

  void closeStream() {
    if (!stream_) return;
    beast::error_code ec;
    lowest().socket().close(ec);
  }

  // Serves requests until the connection should end. True when the last thing sent was a
  // response on a connection that now closes (so the close should linger).
  asio::awaitable<bool> serveConnection() {
    auto headerDeadline = steadyClock::now() + readHeaderTimeout;
    for (bool first = true;; first = false) {
      idle_ = true;
      if (context_->tracker.shuttingDown()) co_return false;
      if (buffer_.size() == 0) {
        deadline_->set(first ? headerDeadline : steadyClock::now() + idleTimeout);
        auto [ec, n] = co_await transport().async_read_some(buffer_.prepare(readChunk), tuple);
        if (ec) co_return false;
        buffer_.commit(n);
      }
      idle_ = false;
      if (!first) headerDeadline = steadyClock::now() + readHeaderTimeout;
      parser_.emplace();
      parser_->header_limit(static_cast<std::uint32_t>(maxHeaderBytes));
      parser_->body_limit(boost::none);  // handlers read bodies through limits of their own
      beast::error_code ec = co_await readHeader(headerDeadline);
      if (ec) {
        if (ec == beastHttp::error::header_limit || ec == beastHttp::error::buffer_overflow) {
          co_return co_await writeBareError(431);
        }
        if (isHttpParseError(ec)) co_return co_await writeBareError(400);
        co_return false;  // time-out or the peer went away: nothing to answer
      }
      requestHead head = headOfRequest();
      const int version = parser_->get().version();
      if (auto refused = http1RequestRefusal(version, head.headers, parser_->chunked())) {
        co_return co_await writeBareError(*refused);
      }
      deadline_->clear();
      bool keepAlive = co_await serveRequest(std::move(head));
      if (!stream_) co_return false;  // taken over
      if (!keepAlive) co_return true;
    }
  }

  // Beast's async_read_header step by step: the buffered bytes are parsed first and the socket is
  // read only while the header is incomplete, within `deadline`. A header that arrived whole (as
  // one almost always does) thus costs no completion of its own.
  asio::awaitable<beast::error_code> readHeader(steadyClock::time_point deadline) {
    for (;;) {
      beast::error_code ec;
      if (buffer_.size() > 0) {
        buffer_.consume(parser_->put(buffer_.data(), ec));
        if (ec != beastHttp::error::need_more) co_return ec;
      }
      const std::size_t size = beast::read_size(buffer_, headerReadChunk);
      if (size == 0) co_return beastHttp::error::buffer_overflow;
      deadline_->set(deadline);
      auto [readError, n] = co_await transport().async_read_some(buffer_.prepare(size), tuple);
      buffer_.commit(n);
      if (readError == asio::error::eof) {
        if (!parser_->got_some()) co_return beastHttp::error::end_of_stream;
        parser_->put_eof(ec);
        co_return ec;
      }
      if (readError) co_return readError;
    }
  }

  // Writes the buffers whole. Plain HTTP tries the socket at once, which takes a short response
  // whole, and waits only for what it did not take.
  template <class Buffers>
  asio::awaitable<beast::error_code> writeAll(const Buffers& buffers) {
    if constexpr (!isTls) {
      beast::error_code ec;
      const std::size_t n = lowest().socket().write_some(buffers, ec);
      if (!ec && n == asio::buffer_size(buffers)) co_return ec;
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
      beast::buffers_suffix<Buffers> rest(buffers);
      rest.consume(n);
      auto [writeError, m] = co_await asio::async_write(lowest().socket(), rest, tuple);
      co_return writeError;
    } else {
      auto [ec, n] = co_await asio::async_write(*stream_, buffers, tuple);
      co_return ec;
    }
  }

  // The answer to a request that could not be parsed or is refused before any handler sees it;
  // the connection closes after it.
  asio::awaitable<bool> writeBareError(int status) {
    deadline_->clear();  // the write has a time limit of its own
    httpHeaders headers;
    headers.set("Content-Type", "text/plain; charset=utf-8");
    std::string body = std::to_string(status) + " " + std::string(reasonPhrase(status));
    http1Framing framing;
    framing.close = true;
    std::string text = serializeHttp1Response(status, headers, body, framing,
                                              formatHttpDate(std::chrono::system_clock::now()));
    lowest().expires_after(readHeaderTimeout);  // a peer that does not read cannot hold us
    auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(text), tuple);
    co_return !ec;
  }

  requestHead headOfRequest() const {
    const auto& message = parser_->get();
    requestHead head;
    head.method = std::string(message.method_string());
    head.target = std::string(message.target());
    head.protocol = message.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    head.remoteAddress = remote_;
    head.secure = isTls;
    for (const auto& f : message) head.headers.add(f.name_string(), f.value());
    return head;
  }

  asio::awaitable<bool> serveRequest(requestHead head) {
    const bool http10 = parser_->get().version() < 11;
    const bool headRequest = head.method == "HEAD";
    expectContinue_ = !http10 && equalsIgnoreCase(head.headers.get("Expect").value_or(""),
                                                   "100-continue");
    continueSent_ = false;
    bodyFailed_ = false;
    bool keepAlive = parser_->keep_alive();

    connectionResponse response(*this);
    streamed_.reset();
    http10_ = http10;
    headRequest_ = headRequest;
    if (head.target == "*" && head.method == "OPTIONS") {
      response.writeHeader(200);  // a server-wide OPTIONS: nothing to say
    } else if (auto target = parseRequestTarget(head.target)) {
      head.path = std::move(target->path);
      head.rawQuery = std::move(target->rawQuery);
      connectionRequest request(*this, std::move(head));
      co_await context_->routes.serve(request, response);
      if (!stream_) co_return false;
      if (streamed_ && streamed_->started()) {
        co_await streamed_->end();
        co_return false;
      }
    } else {
      writeHttpError(response, 400, "400 Bad Request");
      response.closeAfterResponse();
    }

    if (response.closing() || context_->tracker.shuttingDown()) keepAlive = false;
    if (auto c = response.headers().get("Connection"); c && hasToken(*c, "close")) {
      keepAlive = false;
    }
    const bool bodyLeft = !parser_->is_done();
    if (bodyLeft) {
      auto remaining = parser_->content_length_remaining();
      // A client waiting for "100 Continue" never sent the body: it cannot be drained.
      if (bodyFailed_ || (expectContinue_ && !continueSent_) ||
          (remaining && *remaining > maxDrainBytes)) {
        keepAlive = false;
      }
    }

    http1Framing framing;
    framing.headRequest = headRequest;
    framing.close = !keepAlive;
    framing.announceKeepAlive = http10 && keepAlive;
    const int status = response.status();
    responseHead_.clear();
    appendHttp1ResponseHead(responseHead_, status, response.headers(), response.body().size(),
                            framing, dates_.at(std::chrono::system_clock::now()));
    std::string_view body;
    if (http1BodySent(status, framing)) body = response.body();
    if constexpr (isTls) {
      responseHead_.append(body);  // one TLS record rather than one for the head and one for the body
      body = {};
    }
    const std::array<asio::const_buffer, 2> text{asio::buffer(responseHead_), asio::buffer(body)};
    const beast::error_code written = co_await writeAll(text);
    if (written) co_return false;
    if (keepAlive && bodyLeft) keepAlive = co_await drainBody();
    co_return keepAlive;
  }

  asio::awaitable<common::result<std::size_t>> readBody(std::span<char> into) {
    if (into.empty() || !stream_ || parser_->is_done()) co_return 0;
    if (bodyFailed_) co_return common::fail("request body unreadable");
    if (expectContinue_ && !continueSent_) {
      continueSent_ = true;
      auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(continueLine), tuple);
      if (ec) {
        bodyFailed_ = true;
        co_return common::fail(ec.message());
      }
    }
    for (;;) {
      auto& body = parser_->get().body();
      body.data = into.data();
      body.size = into.size();
      body.more = true;
      auto [ec, n] = co_await beastHttp::async_read_some(*stream_, buffer_, *parser_, tuple);
      std::size_t got = into.size() - body.size;
      if (ec == beastHttp::error::need_buffer) ec = {};
      if (ec) {
        bodyFailed_ = true;
        if (ec == beastHttp::error::partial_message || ec == beastHttp::error::end_of_stream) {
          co_return common::fail(common::error::truncated());
        }
        co_return common::fail(ec.message());
      }
      if (got > 0 || parser_->is_done()) co_return got;
    }
  }

  // Reads and drops what the handler left of the body, so the connection can serve the next
  // request. False when the body is too long or does not come.
  asio::awaitable<bool> drainBody() {
    lowest().expires_after(idleTimeout);
    std::array<char, 8192> scratch;
    std::size_t total = 0;
    while (!parser_->is_done()) {
      if (total > maxDrainBytes) co_return false;
      auto n = co_await readBody(scratch);
      if (!n) co_return false;
      total += *n;
    }
    lowest().expires_never();
    co_return true;
  }

  // Half-closes, then reads and drops whatever the peer still sends until it closes too or the
  // linger time passes (closing with unread data would make the kernel reset the connection).
  asio::awaitable<void> lingeringClose() {
    beast::error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    lowest().expires_after(lingerTimeout);
    std::array<char, 8192> scratch;
    for (;;) {
      auto [readError, n] = co_await lowest().async_read_some(asio::buffer(scratch), tuple);
      if (readError) co_return;
    }
  }

  responseStream* streamBody(const connectionResponse& response) {
    if (!stream_) return nullptr;
    if (!streamed_) streamed_.emplace(*this, response, http10_, headRequest_);
    return &*streamed_;
  }

  std::unique_ptr<takenConnection> takeOver(const httpResponse& response) {
    if (response.written() || !stream_) return nullptr;
    context_->tracker.remove(id_);
    deadline_->stop();
    if constexpr (!isTls) {
      beast::error_code ignored;
      lowest().socket().non_blocking(false, ignored);  // as the stream was handed to us
    }
    takenConnection::request header(parser_->get().base());
    auto taken =
        std::make_unique<takenConnection>(std::move(*stream_), std::move(buffer_), std::move(header));
    stream_.reset();
    return taken;
  }

  asio::any_io_executor executor_;
  std::optional<Stream> stream_;  // empty once taken over
  std::shared_ptr<serverContext> context_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<beastHttp::request_parser<beastHttp::buffer_body>> parser_;
  std::optional<readDeadline> deadline_;  // set by track()
  std::string responseHead_;              // reused from response to response
  std::optional<http1StreamedBody<http1Connection>> streamed_;  // the request's, when it asks
  bool http10_ = false;                   // the request's protocol version is HTTP/1.0
  bool headRequest_ = false;
  httpDateCache dates_;
  std::uint64_t id_ = 0;
  bool idle_ = true;  // waiting for the first byte of a request
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool bodyFailed_ = false;
};

template <class Stream>
void start(Stream stream, asio::any_io_executor executor, std::shared_ptr<serverContext> context,
           std::string remote) {
  auto connection =
      std::make_shared<http1Connection<Stream>>(std::move(stream), std::move(context), std::move(remote));
  connection->track();
  asio::co_spawn(executor, http1Connection<Stream>::run(connection),
                 http1Connection<Stream>::onFailure(connection));
}

}  // namespace

void startHttp1Connection(takenConnection::plainStream stream,
                          std::shared_ptr<serverContext> context, std::string remote) {
  asio::any_io_executor executor = stream.get_executor();
  start(std::move(stream), executor, std::move(context), std::move(remote));
}

void startHttp1Connection(takenConnection::tlsStream stream,
                          std::shared_ptr<serverContext> context, std::string remote) {
  asio::any_io_executor executor = stream.get_executor();
  start(std::move(stream), executor, std::move(context), std::move(remote));
}

}  // namespace tamrinet::http
