// Streamed response bodies over HTTP/1 on real loopback sockets: chunks as they are written and
// the last chunk when the handler returns (HTTP/1.0: the body until the close), a reader that
// goes away seen while nothing is written, abort() cutting the body off, and a handler that asks
// for the stream but never writes answering as usual.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "common/wake_signal.hpp"
#include "http/http_server.hpp"

namespace tamrinet::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// What the handlers report to the test thread.
struct handlerLog {
  std::atomic<bool> sawGone{false};
  std::atomic<bool> writeAfterGoneFailed{false};
  std::atomic<bool> readerSawTheEnd{false};  // set by the test
  std::atomic<bool> abortingHandlerReturned{false};
};

asio::awaitable<void> streamTwoWrites(httpRequest&, httpResponse& response) {
  responseStream* stream = response.streamBody();
  if (stream == nullptr) co_return;
  response.headers().set("Content-Type", "text/plain");
  response.writeHeader(200);
  auto first = co_await stream->write(bytesOf("hello"));
  EXPECT_TRUE(first.has_value());
  const std::array<std::span<const std::uint8_t>, 2> pieces{bytesOf("wor"), bytesOf("ld")};
  auto second = co_await stream->write(std::span<const std::span<const std::uint8_t>>(pieces));
  EXPECT_TRUE(second.has_value());
}

// Writes once, then waits without writing until the peer goes; writes once more after that.
asio::awaitable<void> streamUntilGone(handlerLog& log, httpResponse& response) {
  responseStream* stream = response.streamBody();
  if (stream == nullptr) co_return;
  common::wakeSignal woken(co_await asio::this_coro::executor);
  stream->onGone([&woken] { woken.notify(); });
  auto first = co_await stream->write(bytesOf("hello"));
  EXPECT_TRUE(first.has_value());
  asio::steady_timer bound(co_await asio::this_coro::executor, 20s);
  bound.async_wait([&woken](boost::system::error_code ec) {
    if (!ec) woken.notify();  // once cancelled, the handler may run after this frame is gone
  });
  while (!stream->gone()) {
    co_await woken.wait();
    if (bound.expiry() <= asio::steady_timer::clock_type::now()) break;
  }
  bound.cancel();
  log.sawGone = stream->gone();
  auto late = co_await stream->write(bytesOf("late"));
  log.writeAfterGoneFailed = !late.has_value();
}

// Aborts, then stays until the reader has seen the end (or a long bound passes).
asio::awaitable<void> streamThenAbort(handlerLog& log, httpResponse& response) {
  responseStream* stream = response.streamBody();
  if (stream == nullptr) co_return;
  auto first = co_await stream->write(bytesOf("hello"));
  EXPECT_TRUE(first.has_value());
  stream->abort();
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (int i = 0; i < 2000 && !log.readerSawTheEnd; ++i) {
    tick.expires_after(10ms);
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  log.abortingHandlerReturned = true;
}

asio::awaitable<void> askButNeverStream(httpRequest&, httpResponse& response) {
  EXPECT_NE(response.streamBody(), nullptr);
  response.writeHeader(200);
  response.write("ok");
  co_return;
}

struct streamingServer {
  streamingServer() : control(asio::make_strand(ioc)) {
    routes.handle("/two", streamTwoWrites);
    routes.handle("/until-gone", [this](httpRequest&, httpResponse& s) { return streamUntilGone(log, s); });
    routes.handle("/abort", [this](httpRequest&, httpResponse& s) { return streamThenAbort(log, s); });
    routes.handle("/plain", askButNeverStream);
    server.emplace(ioc, control, routes, nullptr);
    auto listening = server->listen("127.0.0.1:0");
    EXPECT_TRUE(listening.has_value());
    asio::co_spawn(control, server->serve(), asio::detached);
    thread = std::thread([this] { ioc.run(); });
  }
  ~streamingServer() {
    ioc.stop();
    thread.join();
  }

  // Sends the request and reads everything until the server closes.
  std::string exchange(const std::string& request) {
    tcp::socket s(client);
    s.connect(server->localEndpoint());
    asio::write(s, asio::buffer(request));
    std::string received;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(received), ec);
    EXPECT_EQ(ec, asio::error::eof);
    return received;
  }

  handlerLog log;
  router routes;
  asio::io_context ioc;
  asio::strand<asio::io_context::executor_type> control;
  std::optional<httpServer> server;
  std::thread thread;
  asio::io_context client;
};

std::string headOf(const std::string& response) { return response.substr(0, response.find("\r\n\r\n") + 4); }
std::string bodyOf(const std::string& response) { return response.substr(response.find("\r\n\r\n") + 4); }

TEST(ResponseStream, ChunksGoOutAsWrittenAndTheLastChunkEndsTheBody) {
  streamingServer rs;
  const std::string response = rs.exchange("GET /two HTTP/1.1\r\nHost: t\r\n\r\n");
  const std::string head = headOf(response);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  EXPECT_EQ(bodyOf(response), "5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\n");
}

TEST(ResponseStream, AnHttp10ReaderGetsTheBodyUntilTheClose) {
  streamingServer rs;
  const std::string response = rs.exchange("GET /two HTTP/1.0\r\n\r\n");
  const std::string head = headOf(response);
  EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  EXPECT_EQ(bodyOf(response), "helloworld");
}

TEST(ResponseStream, AReaderThatGoesAwayIsSeenWhileNothingIsWritten) {
  streamingServer rs;
  {
    tcp::socket s(rs.client);
    s.connect(rs.server->localEndpoint());
    asio::write(s, asio::buffer(std::string("GET /until-gone HTTP/1.1\r\nHost: t\r\n\r\n")));
    std::string received;
    asio::read_until(s, asio::dynamic_buffer(received), "hello\r\n");
  }  // the reader goes
  for (int i = 0; i < 500 && !rs.log.writeAfterGoneFailed; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(rs.log.sawGone);
  EXPECT_TRUE(rs.log.writeAfterGoneFailed);
}

TEST(ResponseStream, AbortCutsTheBodyOffAtOnceWithoutItsLastChunk) {
  streamingServer rs;
  const std::string response = rs.exchange("GET /abort HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_FALSE(rs.log.abortingHandlerReturned) << "the connection ended only with the handler";
  rs.log.readerSawTheEnd = true;
  EXPECT_EQ(bodyOf(response), "5\r\nhello\r\n");
}

TEST(ResponseStream, AHandlerThatNeverWritesToItAnswersAsUsual) {
  streamingServer rs;
  const std::string response = rs.exchange("GET /plain HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_NE(headOf(response).find("Content-Length: 2\r\n"), std::string::npos) << response;
  EXPECT_EQ(bodyOf(response), "ok");
}

}  // namespace
}  // namespace tamrinet::http
