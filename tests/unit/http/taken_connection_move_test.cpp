// A taken connection moved to another io_context: its socket's completions come from that
// context alone, with the bytes read before the move kept; a TLS stream stays where it is.
#include "http/taken_connection_move.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace tamrinet::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct socketPair {
  explicit socketPair(asio::io_context& home) : acceptor(home, {asio::ip::address_v4::loopback(), 0}), client(clientContext) {
    client.connect(acceptor.local_endpoint());
    server.emplace(acceptor.accept());
  }
  asio::io_context clientContext;
  tcp::acceptor acceptor;
  tcp::socket client;
  std::optional<tcp::socket> server;
};

beast::flat_buffer holding(const std::string& text) {
  beast::flat_buffer buffer;
  auto room = buffer.prepare(text.size());
  std::memcpy(room.data(), text.data(), text.size());
  buffer.commit(text.size());
  return buffer;
}

const asio::execution_context* contextOf(const asio::any_io_executor& executor) {
  return &asio::query(executor, asio::execution::context);
}

// Where the platform cannot move a socket (Windows before 8.1, wine), the connection stays with
// its own context and works from the other one all the same.
TEST(TakenConnectionMove, APlainConnectionCompletesOnTheOtherContextAlone) {
  asio::io_context home;  // not run once the socket moved: a completion left with it never comes
  asio::io_context other;
  auto work = asio::make_work_guard(other);
  std::thread runner([&] { other.run(); });

  socketPair sockets(home);
  takenConnection taken(beast::tcp_stream(std::move(*sockets.server)), holding("early bytes"),
                        takenConnection::request{});
  const bool moved = moveTakenConnection(taken, other.get_executor());
#ifndef _WIN32
  ASSERT_TRUE(moved) << "every Linux socket can move";
#endif
  auto homeWork = asio::make_work_guard(home);
  std::thread homeRunner;
  if (!moved) homeRunner = std::thread([&] { home.run(); });
  auto& stream = std::get<takenConnection::plainStream>(taken.stream);
  EXPECT_EQ(contextOf(stream.get_executor()), moved ? &other : &home);
  EXPECT_EQ(beast::buffers_to_string(taken.buffer.data()), "early bytes");

  asio::write(sockets.client, asio::buffer(std::string("ping")));
  auto echoed = asio::co_spawn(
      other,
      [&]() -> asio::awaitable<std::string> {
        std::string got(4, '\0');
        auto [readError, n] = co_await asio::async_read(stream, asio::buffer(got),
                                                        asio::as_tuple(asio::use_awaitable));
        if (readError) co_return "read: " + readError.message();
        auto [writeError, m] = co_await asio::async_write(stream, asio::buffer(std::string("pong")),
                                                          asio::as_tuple(asio::use_awaitable));
        if (writeError) co_return "write: " + writeError.message();
        co_return got;
      },
      asio::use_future);
  const bool done = echoed.wait_for(5s) == std::future_status::ready;
  EXPECT_TRUE(done);
  if (done) {
    EXPECT_EQ(echoed.get(), "ping");
    std::string answer(4, '\0');
    asio::read(sockets.client, asio::buffer(answer));
    EXPECT_EQ(answer, "pong");
  }
  work.reset();
  homeWork.reset();
  if (!done) other.stop();  // the coroutine waits for a completion that never comes
  runner.join();
  if (homeRunner.joinable()) homeRunner.join();
}

TEST(TakenConnectionMove, ATlsConnectionStaysWhereItIs) {
  asio::io_context home, other;
  asio::ssl::context tls(asio::ssl::context::tls_server);
  socketPair sockets(home);
  takenConnection taken(takenConnection::tlsStream(beast::tcp_stream(std::move(*sockets.server)), tls),
                        beast::flat_buffer{}, takenConnection::request{});
  EXPECT_FALSE(moveTakenConnection(taken, other.get_executor()));
  auto& stream = std::get<takenConnection::tlsStream>(taken.stream);
  EXPECT_EQ(contextOf(stream.get_executor()), &home);
  EXPECT_TRUE(beast::get_lowest_layer(stream).socket().is_open());
}

}  // namespace
}  // namespace tamrinet::http
