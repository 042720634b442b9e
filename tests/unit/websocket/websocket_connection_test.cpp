// The WebSocket server end over a real loopback TCP connection (and once over TLS), checked by a
// client that writes hand-built masked frames and parses the server's raw bytes itself.
#include "websocket/websocket_connection.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <stdexcept>
#include <thread>

#include "http/http_takeover.hpp"
#include "websocket_test_client.hpp"

namespace tamrinet::websocket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace testing;

const std::string upgradeAnswer =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

const common::error expired("session expired", common::errorKind::cancelled);

// A throwaway certificate for "localhost", made fresh for each TLS test.
std::unique_ptr<asio::ssl::context> selfSignedServerContext() {
  auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) throw std::runtime_error("openssl: no key or certificate");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0 ||
      SSL_CTX_use_certificate(context->native_handle(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(context->native_handle(), key.get()) != 1) {
    throw std::runtime_error("openssl: certificate not usable");
  }
  return context;
}

template <class T>
T await(std::future<T>& f) {
  if (f.wait_for(20s) != std::future_status::ready) throw std::runtime_error("server did not finish");
  return f.get();
}

struct loopbackOptions {
  std::size_t readLimit = 1 << 20;
  bytes pipelined = {};  // received behind the upgrade request
  bool tls = false;
  // Small socket buffers on both ends: the server's writes then often go out in parts, which
  // is when two writers could interleave.
  bool smallBuffers = false;
};

// A server thread with the taken connection's strand, the WebSocket accepted on it, and the
// client's end.
class loopbackWebsocket {
 public:
  explicit loopbackWebsocket(loopbackOptions o = {}) {
    tcp::acceptor acceptor(ioc_, {asio::ip::address_v4::loopback(), 0});
    tcp::socket clientSocket(clientIoc_);
    clientSocket.open(tcp::v4());
    if (o.smallBuffers) clientSocket.set_option(asio::socket_base::receive_buffer_size(4096));
    clientSocket.connect(acceptor.local_endpoint());
    tcp::socket accepted = acceptor.accept(strand_);
    serverSocket_ = accepted.native_handle();
    accepted.set_option(tcp::no_delay(true));
    if (o.smallBuffers) accepted.set_option(asio::socket_base::send_buffer_size(4096));
    beast::flat_buffer pipelined;
    auto room = pipelined.prepare(o.pipelined.size());
    if (!o.pipelined.empty()) std::memcpy(room.data(), o.pipelined.data(), o.pipelined.size());
    pipelined.commit(o.pipelined.size());

    std::unique_ptr<http::takenConnection> taken;
    if (o.tls) {
      serverTls_ = selfSignedServerContext();
      http::takenConnection::tlsStream stream(beast::tcp_stream(std::move(accepted)), *serverTls_);
      auto handshake = asio::co_spawn(
          strand_,
          [&stream]() -> asio::awaitable<boost::system::error_code> {
            auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                        asio::as_tuple(asio::use_awaitable));
            co_return ec;
          },
          asio::use_future);
      auto s = std::make_unique<tlsClient::stream>(std::move(clientSocket), clientTls_);
      s->handshake(asio::ssl::stream_base::client);
      if (auto ec = await(handshake)) throw std::runtime_error("tls handshake: " + ec.message());
      taken = std::make_unique<http::takenConnection>(std::move(stream), std::move(pipelined),
                                                http::takenConnection::request{});
      client_ = std::make_unique<tlsClient>(std::move(s));
    } else {
      taken = std::make_unique<http::takenConnection>(beast::tcp_stream(std::move(accepted)),
                                                std::move(pipelined), http::takenConnection::request{});
      client_ = std::make_unique<plainClient>(std::move(clientSocket));
    }
    auto accepting = asio::co_spawn(
        strand_,
        [&]() -> asio::awaitable<common::result<std::unique_ptr<websocket::websocketConnection>>> {
          co_return co_await websocket::acceptWebSocket(std::move(taken), upgradeAnswer, o.readLimit);
        },
        asio::use_future);
    auto websocket = await(accepting);
    if (!websocket) throw std::runtime_error("accept: " + websocket.error().message());
    ws_ = std::move(*websocket);
    EXPECT_EQ(client_->text(upgradeAnswer.size()), upgradeAnswer);
  }

  // A test that failed half-way may leave an operation pending: the connection is closed first
  // so that it ends before the connection goes away.
  ~loopbackWebsocket() {
    asio::post(strand_, [this] { ws_->closeNow(); });
    for (int i = 0; i < 1000 && running_ > 0; ++i) std::this_thread::sleep_for(10ms);
    asio::post(strand_, [this] { ws_.reset(); });
    work_.reset();
    thread_.join();
  }

  // Runs f(connection) on the connection's strand.
  template <class F>
  auto start(F f) {
    return asio::co_spawn(
        strand_,
        [this, f = std::move(f)]() mutable -> decltype(f(*ws_)) {
          struct running {
            std::atomic<int>& count;
            explicit running(std::atomic<int>& c) : count(c) { ++count; }
            ~running() { --count; }
          } guard(running_);
          co_return co_await f(*ws_);
        },
        asio::use_future);
  }
  template <class F>
  auto run(F f) {
    auto result = start(std::move(f));
    return await(result);
  }

  testClient& client() { return *client_; }
  // The server's end, for calls beside the connection's own.
  int serverSocket() const { return serverSocket_; }
  plainClient& plain() { return dynamic_cast<plainClient&>(*client_); }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  asio::strand<asio::io_context::executor_type> strand_{asio::make_strand(ioc_)};
  asio::io_context clientIoc_;
  asio::ssl::context clientTls_{asio::ssl::context::tls_client};
  std::unique_ptr<asio::ssl::context> serverTls_;
  std::unique_ptr<testClient> client_;
  std::unique_ptr<websocket::websocketConnection> ws_;
  std::atomic<int> running_ = 0;  // operations started on the connection and not ended
  int serverSocket_ = -1;
  std::thread thread_{[this] { ioc_.run(); }};
};

asio::awaitable<std::string> readOne(websocket::websocketConnection& ws) {
  auto m = co_await ws.read();
  if (!m) co_return "error:" + m.error().message();
  co_return (m->type == websocket::websocketMessageType::text ? "text:" : "binary:") +
      std::string(m->payload.begin(), m->payload.end());
}

// One binary message.
asio::awaitable<common::result<void>> sendBinary(websocket::websocketConnection& ws,
                                                 std::span<const std::uint8_t> payload) {
  co_return co_await ws.sendBinaryMany({&payload, 1});
}

asio::awaitable<std::string> sendOne(websocket::websocketConnection& ws, std::string payload) {
  auto sent = co_await sendBinary(ws, toBytes(payload));
  co_return sent ? "sent" : "error:" + sent.error().message();
}

auto sender(std::string payload) {
  return [payload](websocket::websocketConnection& ws) { return sendOne(ws, payload); };
}

auto closer(std::chrono::milliseconds drainBound = 5s) {
  return [drainBound](websocket::websocketConnection& ws) {
    return ws.closeOrderly(1000, "network tunnel closed", 5s, drainBound);
  };
}

auto canceller() {
  return [](websocket::websocketConnection& ws) -> asio::awaitable<void> {
    ws.cancel(expired);
    co_return;
  };
}

void expectCleanFrame(const serverFrame& f) {
  EXPECT_TRUE(f.fin);
  EXPECT_EQ(f.rsv, 0);
  EXPECT_FALSE(f.masked);
}

TEST(WebsocketConnection, DeliversWholeMessagesAndAnswersPingsAtOnce) {
  loopbackWebsocket t;
  auto& c = t.client();
  c.send(clientFrame(op::binary, "hello"));
  c.send(clientFrame(op::text, "h\xc3\xa9llo"));
  c.send(clientFrame(op::binary, ""));
  EXPECT_EQ(t.run(readOne), "binary:hello");
  EXPECT_EQ(t.run(readOne), "text:h\xc3\xa9llo");
  EXPECT_EQ(t.run(readOne), "binary:");

  // Half a message and a ping: the pong comes while the read still waits for the rest.
  auto reading = t.start(readOne);
  c.send(clientFrame(op::binary, "ab", {.fin = false}));
  c.send(clientFrame(op::ping, "still there?"));
  auto pong = c.frame();
  ASSERT_TRUE(pong);
  expectCleanFrame(*pong);
  EXPECT_EQ(pong->opcode, op::pong);
  EXPECT_EQ(toString(pong->payload), "still there?");
  EXPECT_EQ(reading.wait_for(0s), std::future_status::timeout);
  c.send(clientFrame(op::continuation, "cd", {.fin = false}));
  c.send(clientFrame(op::pong, "unasked"));
  c.send(clientFrame(op::continuation, "ef"));
  EXPECT_EQ(await(reading), "binary:abcdef");

  EXPECT_EQ(t.run(sender("back")), "sent");
  auto back = c.frame();
  ASSERT_TRUE(back);
  expectCleanFrame(*back);
  EXPECT_EQ(back->opcode, op::binary);
  EXPECT_EQ(toString(back->payload), "back");
}

// Frames sent together are still one message each, in order, with every length encoding.
TEST(WebsocketConnection, SendsManyPayloadsAsOneMessageEach) {
  loopbackWebsocket t;
  const std::vector<std::string> payloads = {"", std::string(125, 'a'), std::string(126, 'b'),
                                             std::string(65535, 'c'), std::string(65536, 'd')};
  auto sent = t.run([&payloads](websocket::websocketConnection& ws) -> asio::awaitable<std::string> {
    std::vector<std::vector<std::uint8_t>> owned;
    std::vector<std::span<const std::uint8_t>> views;
    for (const auto& p : payloads) owned.push_back(toBytes(p));
    for (const auto& o : owned) views.emplace_back(o);
    auto r = co_await ws.sendBinaryMany(views);
    co_return r ? "sent" : "error:" + r.error().message();
  });
  EXPECT_EQ(sent, "sent");
  for (const auto& p : payloads) {
    auto f = t.client().frame();
    ASSERT_TRUE(f);
    expectCleanFrame(*f);
    EXPECT_EQ(f->opcode, op::binary);
    EXPECT_EQ(toString(f->payload), p);
  }
}

TEST(WebsocketConnection, EchoesTheClientsCloseThenEndsTheConnection) {
  struct testCase {
    bytes payload;
    std::string error;
  };
  const testCase cases[] = {
      {closePayload(1000, "bye"), "websocket: close 1000 (normal): bye"},
      {closePayload(4001, "app-specific"), "websocket: close 4001: app-specific"},
      {closePayload(1001), "websocket: close 1001 (going away)"},
      {{}, "websocket: close without status"},
  };
  for (const auto& c : cases) {
    loopbackWebsocket t;
    auto reading = t.start([](websocket::websocketConnection& ws) -> asio::awaitable<common::result<websocket::websocketMessage>> {
      co_return co_await ws.read();
    });
    t.client().send(clientFrame(op::close, c.payload));
    auto echo = t.client().frame();
    ASSERT_TRUE(echo) << c.error;
    expectCleanFrame(*echo);
    EXPECT_EQ(echo->opcode, op::close);
    EXPECT_EQ(echo->payload, c.payload) << "the client's own status and reason";
    EXPECT_TRUE(t.client().endsHere()) << c.error;
    auto read = await(reading);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), c.error);
    EXPECT_EQ(read.error().kind(), common::errorKind::endOfStream);
    EXPECT_EQ(t.run(readOne), "error:" + c.error);
    EXPECT_EQ(t.run(sender("late")), "error:websocket: close frame already sent");
  }
}

TEST(WebsocketConnection, ReadLimitDeliversTheLimitAndRefusesOneByteMore) {
  constexpr std::size_t limit = 1 << 20;
  loopbackWebsocket t({.readLimit = limit});
  auto& c = t.client();
  std::string atLimit(limit, '\0');
  for (std::size_t i = 0; i < limit; ++i) atLimit[i] = static_cast<char>(i * 7 + i / 251);
  auto reading = t.start(readOne);
  c.send(clientFrame(op::binary, atLimit));
  EXPECT_TRUE(await(reading) == "binary:" + atLimit) << "a message of exactly the limit";

  // One byte over: refused by its header, before the payload is even sent in full.
  const bytes over = clientFrame(op::binary, std::string(limit + 1, 'o'));
  const std::size_t firstPart = 14 + 1000;
  c.send(bytes(over.begin(), over.begin() + firstPart));
  EXPECT_EQ(t.run(readOne), "error:websocket: read limited at 1048577 bytes");
  auto refusal = c.frame();
  ASSERT_TRUE(refusal);
  expectCleanFrame(*refusal);
  EXPECT_EQ(refusal->opcode, op::close);
  EXPECT_EQ(refusal->closeStatus(), 1009);
  EXPECT_EQ(refusal->closeReason(), "read limited at 1048577 bytes");
  EXPECT_EQ(t.run(sender("late")), "error:websocket: close frame already sent");

  // The orderly close sends no second close frame; it skips the rest of the big frame and
  // waits for the client's close.
  auto closing = t.start(closer());
  bytes rest(over.begin() + firstPart, over.end());
  append(rest, clientFrame(op::ping, "ignored"));
  append(rest, clientFrame(op::close, closePayload(1009)));
  c.send(rest);
  EXPECT_TRUE(c.endsHere()) << "no pong, no second close frame";
  await(closing);
}

TEST(WebsocketConnection, ProtocolViolationsAreAnsweredWithTheirCloseStatus) {
  struct testCase {
    bytes frame;
    std::uint16_t status;
    std::string problem;
  };
  const testCase cases[] = {
      {clientFrame(op::binary, "plain", {.masked = false}), 1002, "unmasked client frame"},
      {clientFrame(op::binary, "x", {.rsv = 4}), 1002, "reserved bits set"},
      {clientFrame(0x3, "x"), 1002, "unknown opcode"},
      {clientFrame(op::text, "bad \xff"), 1007, "text message is not valid utf-8"},
      {clientFrame(op::close, closePayload(1005)), 1002, "invalid close status"},
  };
  for (const auto& c : cases) {
    loopbackWebsocket t;
    t.client().send(c.frame);
    EXPECT_EQ(t.run(readOne), "error:websocket: " + c.problem);
    auto answer = t.client().frame();
    ASSERT_TRUE(answer) << c.problem;
    EXPECT_EQ(answer->opcode, op::close);
    EXPECT_EQ(answer->closeStatus(), c.status) << c.problem;
    EXPECT_EQ(answer->closeReason(), c.problem);
    auto closing = t.start(closer());
    t.client().send(clientFrame(op::close, closePayload(c.status)));
    EXPECT_TRUE(t.client().endsHere()) << c.problem;
    await(closing);
  }
}

TEST(WebsocketConnection, CancelDuringAPendingReadClosesWithoutACloseFrame) {
  loopbackWebsocket t;
  auto reading = t.start(readOne);
  ASSERT_EQ(reading.wait_for(50ms), std::future_status::timeout);
  t.run(canceller());
  EXPECT_EQ(await(reading), "error:session expired");
  EXPECT_TRUE(t.client().endsHere()) << "closed at once, no close frame";
  EXPECT_EQ(t.run(readOne), "error:session expired");
  EXPECT_EQ(t.run(sender("late")), "error:session expired");
  t.run(closer());  // finds the connection closed and returns
}

TEST(WebsocketConnection, CancelDuringAPendingSendClosesWithoutACloseFrame) {
  loopbackWebsocket t;
  // Far more than the socket buffers hold while the client reads nothing.
  const std::string big(32 << 20, 'b');
  auto sending = t.start(sender(big));
  ASSERT_EQ(sending.wait_for(200ms), std::future_status::timeout);
  t.run(canceller());
  EXPECT_EQ(await(sending), "error:session expired");
  auto& c = t.client();
  testClient::readResult r;
  while ((r = c.fill()) == testClient::readResult::data) {
    ASSERT_LT(c.pending().size(), big.size()) << "the whole frame went out";
  }
  EXPECT_EQ(r, testClient::readResult::end);
}

TEST(WebsocketConnection, CancelWhileNothingIsPendingLeavesTheOrderlyCloseItsFrame) {
  loopbackWebsocket t;
  t.run(canceller());
  EXPECT_EQ(t.run(readOne), "error:session expired");
  EXPECT_EQ(t.run(sender("late")), "error:session expired");
  auto closing = t.start(closer());
  auto frame = t.client().frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->opcode, op::close);
  EXPECT_EQ(frame->closeStatus(), 1000);
  t.client().send(clientFrame(op::close, closePayload(1000)));
  EXPECT_TRUE(t.client().endsHere());
  await(closing);
}

TEST(WebsocketConnection, OrderlyCloseSendsItsFrameAndWaitsForTheClientsClose) {
  loopbackWebsocket t;
  auto& c = t.client();
  auto closing = t.start(closer());
  auto frame = c.frame();
  ASSERT_TRUE(frame);
  expectCleanFrame(*frame);
  EXPECT_EQ(frame->opcode, op::close);
  EXPECT_EQ(frame->closeStatus(), 1000);
  EXPECT_EQ(frame->closeReason(), "network tunnel closed");
  // What the client still sends is read and dropped: no message, no pong.
  c.send(clientFrame(op::binary, std::string(100000, 'd')));
  c.send(clientFrame(op::ping, "p"));
  EXPECT_EQ(closing.wait_for(100ms), std::future_status::timeout) << "waits for the client's close";
  c.send(clientFrame(op::close, closePayload(1000, "network tunnel closed")));
  EXPECT_TRUE(c.endsHere());
  await(closing);
  EXPECT_EQ(t.run(readOne), "error:websocket: connection closed");
}

TEST(WebsocketConnection, OrderlyCloseGivesUpWhenTheClientNeverAnswers) {
  loopbackWebsocket t;
  auto closing = t.start(closer(300ms));
  auto frame = t.client().frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->opcode, op::close);
  EXPECT_TRUE(t.client().endsHere());
  await(closing);
}

TEST(WebsocketConnection, BytesBehindTheUpgradeRequestAreTheFirstFrames) {
  bytes early = clientFrame(op::binary, "first");
  const bytes second = clientFrame(op::text, "second");
  early.insert(early.end(), second.begin(), second.begin() + 5);
  loopbackWebsocket t({.pipelined = early});
  t.client().send(bytes(second.begin() + 5, second.end()));
  EXPECT_EQ(t.run(readOne), "binary:first");
  EXPECT_EQ(t.run(readOne), "text:second");
}

TEST(WebsocketConnection, AnEndOfStreamIsTheReadsError) {
  struct testCase {
    bytes sent;
    std::string error;
    common::errorKind kind;
  };
  const bytes frame = clientFrame(op::binary, "cut short");
  const testCase cases[] = {
      {frame, "EOF", common::errorKind::endOfStream},
      {bytes(frame.begin(), frame.begin() + 8), "unexpected EOF", common::errorKind::truncated},
  };
  for (const auto& c : cases) {
    loopbackWebsocket t;
    t.plain().send(c.sent);
    t.plain().shutdownSend();
    auto result = t.run([](websocket::websocketConnection& ws) -> asio::awaitable<common::result<websocket::websocketMessage>> {
      auto m = co_await ws.read();
      while (m) m = co_await ws.read();
      co_return m;
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_EQ(result.error().kind(), c.kind);
  }
}

// The kernel reports a reset once, to the first call on the socket; when a send beside the
// read took it, the read sees a plain end of stream, and must still say it was a reset.
TEST(WebsocketConnection, AResetTakenFirstByASendIsStillTheReadsError) {
  loopbackWebsocket t;
  t.plain().reset();
  int sendError = 0;
  for (int i = 0; i < 200 && sendError != ECONNRESET; ++i) {
    if (::send(t.serverSocket(), "x", 1, MSG_NOSIGNAL) < 0) sendError = errno;
    if (sendError != ECONNRESET) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(sendError, ECONNRESET) << "the reset never reached the server's end";
  auto result = t.run([](websocket::websocketConnection& ws) -> asio::awaitable<common::result<websocket::websocketMessage>> {
    co_return co_await ws.read();
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "connection reset by peer");
}

TEST(WebsocketConnection, APongWaitsForTheDataFrameGoingOutInParts) {
  loopbackWebsocket t({.smallBuffers = true});
  std::string big(1 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  auto sending = t.start(sender(big));
  ASSERT_EQ(sending.wait_for(100ms), std::future_status::timeout) << "the client reads nothing yet";
  auto reading = t.start(readOne);
  t.client().send(clientFrame(op::ping, "between"));
  auto data = t.client().frame();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->opcode, op::binary);
  EXPECT_TRUE(toString(data->payload) == big) << "the frame went out whole";
  auto pong = t.client().frame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, op::pong);
  EXPECT_EQ(toString(pong->payload), "between");
  EXPECT_EQ(await(sending), "sent");
  t.client().send(clientFrame(op::close, bytes{}));
  EXPECT_EQ(await(reading), "error:websocket: close without status");
}

// The client's close while a data frame is still going out in parts: the echo waits for the
// frame, follows it whole, and only then does the connection end.
TEST(WebsocketConnection, TheCloseEchoWaitsForTheDataFrameGoingOutInParts) {
  loopbackWebsocket t({.smallBuffers = true});
  std::string big(1 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 253);
  auto sending = t.start(sender(big));
  ASSERT_EQ(sending.wait_for(100ms), std::future_status::timeout) << "the client reads nothing yet";
  auto reading = t.start(readOne);
  t.client().send(clientFrame(op::close, closePayload(4000, "cycle 7")));
  auto data = t.client().frame();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->opcode, op::binary);
  EXPECT_TRUE(toString(data->payload) == big) << "the frame went out whole";
  auto echo = t.client().frame();
  ASSERT_TRUE(echo) << "the echo was lost";
  EXPECT_EQ(echo->opcode, op::close);
  EXPECT_EQ(echo->payload, closePayload(4000, "cycle 7"));
  EXPECT_TRUE(t.client().endsHere());
  EXPECT_EQ(await(sending), "sent");
  EXPECT_EQ(await(reading), "error:websocket: close 4000: cycle 7");
}

// Payload of the i-th message of the burst: its own length and bytes.
std::string burstPayload(int i) {
  std::string p(static_cast<std::size_t>(i % 1514 + 1), '\0');
  for (std::size_t k = 0; k < p.size(); ++k) p[k] = static_cast<char>(i + k);
  return p;
}

TEST(WebsocketConnection, SenderAndReaderNeverInterleaveTheirFrames) {
  constexpr int messages = 10000;
  constexpr int pings = 500;
  loopbackWebsocket t({.smallBuffers = true});
  auto sending = t.start([](websocket::websocketConnection& ws) -> asio::awaitable<int> {
    int sent = 0;
    for (int i = 0; i < messages; ++i) {
      auto payload = burstPayload(i);
      const auto delivered = co_await sendBinary(ws, toBytes(payload));
      if (!delivered) break;
      ++sent;
    }
    co_return sent;
  });
  auto reading = t.start([](websocket::websocketConnection& ws) -> asio::awaitable<std::string> {
    for (;;) {
      auto m = co_await ws.read();
      if (!m) co_return m.error().message();
    }
  });
  std::thread pinger([&] {
    for (int n = 0; n < pings; ++n) {
      t.plain().send(clientFrame(op::ping, "ping-" + std::to_string(n)));
      std::this_thread::sleep_for(200us);
    }
  });
  int binaries = 0;
  int pongs = 0;
  while (binaries < messages || pongs < pings) {
    auto f = t.client().frame();
    if (!f) break;
    expectCleanFrame(*f);
    if (f->opcode == op::binary) {
      ASSERT_TRUE(toString(f->payload) == burstPayload(binaries)) << "message " << binaries;
      ++binaries;
    } else {
      ASSERT_EQ(f->opcode, op::pong);
      ASSERT_EQ(toString(f->payload), "ping-" + std::to_string(pongs));
      ++pongs;
    }
  }
  pinger.join();
  EXPECT_EQ(binaries, messages);
  EXPECT_EQ(pongs, pings);
  EXPECT_EQ(await(sending), messages);
  t.client().send(clientFrame(op::close, closePayload(1000, "done")));
  auto echo = t.client().frame();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->opcode, op::close);
  EXPECT_EQ(await(reading), "websocket: close 1000 (normal): done");
}

TEST(WebsocketConnection, ServesTlsStreams) {
  loopbackWebsocket t({.pipelined = clientFrame(op::binary, "early"), .tls = true});
  auto& c = t.client();
  EXPECT_EQ(t.run(readOne), "binary:early");
  c.send(clientFrame(op::text, "over tls"));
  EXPECT_EQ(t.run(readOne), "text:over tls");
  EXPECT_EQ(t.run(sender("back")), "sent");
  auto back = c.frame();
  ASSERT_TRUE(back);
  EXPECT_EQ(toString(back->payload), "back");

  auto reading = t.start(readOne);
  c.send(clientFrame(op::ping, "tls ping"));
  auto pong = c.frame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, op::pong);
  EXPECT_EQ(toString(pong->payload), "tls ping");
  c.send(clientFrame(op::close, closePayload(1000, "bye")));
  auto echo = c.frame();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->opcode, op::close);
  EXPECT_EQ(echo->payload, closePayload(1000, "bye"));
  EXPECT_TRUE(c.endsHere());
  EXPECT_EQ(await(reading), "error:websocket: close 1000 (normal): bye");
}

}  // namespace
}  // namespace tamrinet::websocket
