// The HTTP server of server mode: HTTP/1.1, plain or over TLS, and HTTP/2 over TLS when ALPN
// chooses it (connection_start.hpp; HTTP/2's own limits are in http2_connection.hpp).
//
// One task accepts connections; each connection runs on a task and a strand of its own; an
// HTTP/1.1 connection serves its requests one after another. Limits (named below): the whole request header must arrive
// within readHeaderTimeout of the connection's start (after the TLS handshake) or, on a
// keep-alive connection, of the first byte of the next request; a keep-alive connection that
// stays idle for idleTimeout is closed; a header larger than maxHeaderBytes gets 431; a malformed
// request, or one whose framing or Host is refused (http1_request_checks.hpp), gets 400 or 501;
// each of these closes only its own connection. There is no overall read or
// write time limit, so a request body may take as long as it takes.
//
// Graceful shutdown: the listener closes at once, idle connections are closed, connections with a
// request in progress finish that request (without keep-alive) until the bound passes; an HTTP/2
// connection gets GOAWAY and finishes its open streams within the same bound. Connections
// taken over by a handler are not waited for.
//
// serve() and shutdown() must run on the control strand given to the constructor, which
// serialises them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "http/connection_tracker.hpp"
#include "http/router.hpp"

namespace boost::asio::ssl {
class context;
}

namespace tamrinet::http {

inline constexpr std::chrono::seconds readHeaderTimeout{5};
inline constexpr std::chrono::seconds idleTimeout{70};
// Far above what browsers and curl send, small enough that thousands of slow connections cannot
// pin much memory.
inline constexpr std::size_t maxHeaderBytes = 64 * 1024;
// A request body the handler left unread is read and dropped up to this many bytes so that the
// connection can be reused; a longer one closes the connection instead.
inline constexpr std::size_t maxDrainBytes = 256 * 1024;

// What every connection of one server shares. It outlives the server object: connections hold it.
struct serverContext {
  const router& routes;
  boost::asio::ssl::context* tls = nullptr;  // null for plain HTTP
  connectionTracker tracker;
};

class httpServer {
 public:
  using controlExecutor = boost::asio::strand<boost::asio::io_context::executor_type>;

  // The router and the TLS context must outlive every connection (the io_context's handlers).
  // serve() and shutdown() run on `control`.
  httpServer(boost::asio::io_context& ioc, controlExecutor control, const router& routes,
             boost::asio::ssl::context* tls);

  // Binds and listens on "host:port" (empty host: all interfaces; empty address: port 80, or
  // 443 with TLS). Fails with the error's text, e.g. "listen tcp 127.0.0.1:80: bind: address
  // already in use".
  common::result<void> listen(const std::string& address);

  // Called when a burst of connections has ended (connectionTracker::onDrained).
  void onConnectionsDrained(std::function<void()> hook);

  // The local endpoint once listening (port 0 picks one).
  boost::asio::ip::tcp::endpoint localEndpoint() const;

  // Accepts until shutdown (a success) or a failure that is not temporary.
  boost::asio::awaitable<common::result<void>> serve();

  boost::asio::awaitable<void> shutdown(std::chrono::steady_clock::duration bound);

 private:
  boost::asio::io_context& ioc_;
  controlExecutor control_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<serverContext> context_;
  std::string address_;
};

}  // namespace tamrinet::http
