// The server over real loopback sockets: a handler that takes the connection over keeps the
// stream (and the bytes that came after the header) and is not waited for at shutdown, while
// idle keep-alive connections are closed by it; a request refused before any handler runs ends
// its connection.
#include "http/http_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include "http/http_takeover.hpp"

namespace tamrinet::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Answers the upgrade itself, sends back what arrived with the header, then echoes.
asio::awaitable<void> echoAfterTakeover(httpRequest&, httpResponse& response) {
  auto taken = response.takeOver();
  if (!taken) co_return;
  auto& stream = std::get<takenConnection::plainStream>(taken->stream);
  EXPECT_EQ(taken->header.target(), "/up");
  std::string hello = "HTTP/1.1 101 Switching Protocols\r\n\r\n";
  co_await asio::async_write(stream, asio::buffer(hello), tuple);
  co_await asio::async_write(stream, taken->buffer.data(), tuple);
  char chunk[256];
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), tuple);
    if (ec) co_return;
    co_await asio::async_write(stream, asio::buffer(chunk, n), tuple);
  }
}

// A response already begun cannot be taken over.
asio::awaitable<void> lateTakeover(httpRequest&, httpResponse& response) {
  response.writeHeader(200);
  response.write(response.takeOver() ? "taken" : "refused");
  co_return;
}

struct runningServer {
  runningServer() : control(asio::make_strand(ioc)) {
    routes.handle("/up", echoAfterTakeover);
    routes.handle("/late", lateTakeover);
    server.emplace(ioc, control, routes, nullptr);
    auto listening = server->listen("127.0.0.1:0");
    EXPECT_TRUE(listening.has_value()) << listening.error().message();
    served = asio::co_spawn(control, server->serve(), asio::use_future);
    thread = std::thread([this] { ioc.run(); });
  }
  ~runningServer() {
    ioc.stop();
    thread.join();
  }
  tcp::endpoint endpoint() const { return server->localEndpoint(); }

  router routes;
  asio::io_context ioc;
  asio::strand<asio::io_context::executor_type> control;
  std::optional<httpServer> server;
  std::future<common::result<void>> served;
  std::thread thread;
};

std::string readExactly(tcp::socket& s, std::size_t n) {
  std::string out(n, '\0');
  asio::read(s, asio::buffer(out));
  return out;
}

TEST(HttpServer, TakenConnectionKeepsItsStreamAndIsNotWaitedForAtShutdown) {
  runningServer rs;
  asio::io_context client;

  tcp::socket upgraded(client);
  upgraded.connect(rs.endpoint());
  asio::write(upgraded, asio::buffer(std::string("GET /up HTTP/1.1\r\nHost: t\r\n\r\nhello")));
  std::string expected = "HTTP/1.1 101 Switching Protocols\r\n\r\nhello";
  EXPECT_EQ(readExactly(upgraded, expected.size()), expected);

  tcp::socket idle(client);
  idle.connect(rs.endpoint());
  asio::write(idle, asio::buffer(std::string("GET /late HTTP/1.1\r\nHost: t\r\n\r\n")));
  std::string received;
  std::size_t headEnd = asio::read_until(idle, asio::dynamic_buffer(received), "\r\n\r\n");
  EXPECT_NE(received.substr(0, headEnd).find("Content-Length: 7\r\n"), std::string::npos) << received;

  // A bound far beyond the test's patience: finishing proves nothing was waited for.
  auto shutdown = asio::co_spawn(rs.control, rs.server->shutdown(1h), asio::use_future);
  ASSERT_EQ(shutdown.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(rs.served.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(rs.served.get().has_value());

  // The idle keep-alive connection was closed after the body it still had to deliver.
  boost::system::error_code ec;
  asio::read(idle, asio::dynamic_buffer(received), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(received.substr(headEnd), "refused");

  // The taken connection still works after the shutdown.
  asio::write(upgraded, asio::buffer(std::string("again")));
  EXPECT_EQ(readExactly(upgraded, 5), "again");

  // And nobody new gets in.
  tcp::socket late(client);
  late.connect(rs.endpoint(), ec);
  EXPECT_TRUE(ec) << "connected after shutdown";
}

// A request whose end is in doubt, followed on the same connection by one hidden after its
// header: the server answers the first alone and closes. The hidden one asks to close, so that a
// server that serves it too ends the connection as well and the test cannot hang.
TEST(HttpServer, RefusedRequestIsAnsweredOnceAndWhatFollowsItIsNeverServed) {
  runningServer rs;
  asio::io_context client;
  const std::string hidden = "GET /late HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  const std::pair<const char*, std::string> cases[] = {
      {"unknown transfer coding", "POST /late HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n"},
      {"transfer coding on HTTP/1.0",
       "POST /late HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"no Host", "GET /late HTTP/1.1\r\n\r\n"},
  };
  for (const auto& [name, first] : cases) {
    tcp::socket s(client);
    s.connect(rs.endpoint());
    asio::write(s, asio::buffer(first + hidden));
    std::string received;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(received), ec);
    EXPECT_EQ(ec, asio::error::eof) << name;
    EXPECT_TRUE(received.starts_with("HTTP/1.1 400 Bad Request\r\n")) << name << ": " << received;
    EXPECT_TRUE(received.ends_with("\r\n\r\n400 Bad Request")) << name << ": " << received;
  }
}

}  // namespace
}  // namespace tamrinet::http
