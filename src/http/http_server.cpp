#include "http/http_server.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/awaitable_tuple.hpp"
#include "common/system_error_text.hpp"
#include "http/connection_start.hpp"
#include "http/listen_address.hpp"

namespace tamrinet::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

using common::tuple;
// Back-off after an accept error that goes away by itself (out of file descriptors, a
// connection aborted before it was accepted), doubling from the first to the last value.
constexpr std::chrono::milliseconds firstAcceptBackoff{5};
constexpr std::chrono::milliseconds lastAcceptBackoff{1000};
constexpr std::chrono::milliseconds shutdownPollInterval{10};

bool isTemporaryAcceptError(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  // Compared as portable conditions: Windows reports the same causes under its own codes.
  namespace errc = boost::system::errc;
  for (errc::errc_t cause :
       {errc::too_many_files_open, errc::too_many_files_open_in_system, errc::no_buffer_space,
        errc::not_enough_memory, errc::connection_aborted, errc::connection_reset,
        errc::protocol_error,
        errc::operation_not_permitted,  // a firewall refused this one connection
        errc::interrupted, errc::resource_unavailable_try_again}) {
    if (ec == errc::make_error_condition(cause)) return true;
  }
  return false;
}

}  // namespace

httpServer::httpServer(asio::io_context& ioc, controlExecutor control, const router& routes,
                       asio::ssl::context* tls)
    : ioc_(ioc),
      control_(std::move(control)),
      acceptor_(control_),
      context_(std::make_shared<serverContext>(routes, tls)) {}

common::result<void> httpServer::listen(const std::string& address) {
  address_ = address;
  std::string effective = address;
  if (effective.empty()) effective = context_->tls != nullptr ? ":443" : ":80";
  auto parts = splitHostPort(effective);
  const bool anyHost = parts && parts->host.empty();
  auto endpoint = resolveListenEndpoint(effective, ipv6Available());
  if (!endpoint) return common::fail(endpoint.error());
  return openListener(acceptor_, *endpoint, anyHost);
}

tcp::endpoint httpServer::localEndpoint() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec);
}

asio::awaitable<common::result<void>> httpServer::serve() {
  asio::steady_timer backoffTimer(control_);
  std::chrono::milliseconds backoff{0};
  for (;;) {
    if (context_->tracker.shuttingDown()) co_return common::result<void>{};
    auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(ioc_), tuple);
    if (ec) {
      if (context_->tracker.shuttingDown()) co_return common::result<void>{};
      if (isTemporaryAcceptError(ec)) {
        backoff = backoff.count() == 0 ? firstAcceptBackoff : std::min(backoff * 2, lastAcceptBackoff);
        backoffTimer.expires_after(backoff);
        co_await backoffTimer.async_wait(tuple);
        continue;
      }
      std::string cause = ec.category() == boost::system::system_category()
                              ? common::systemErrorText(ec.value())
                              : ec.message();
      co_return common::fail("accept tcp " + address_ + ": " + cause);
    }
    backoff = std::chrono::milliseconds{0};
    startConnection(std::move(socket), context_);
  }
}

asio::awaitable<void> httpServer::shutdown(std::chrono::steady_clock::duration bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  context_->tracker.beginShutdown();
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  asio::steady_timer poll(control_);
  for (;;) {
    // Connections that finish a request become idle and close themselves; asking again also
    // catches those that were between states at the first call.
    context_->tracker.closeIdle();
    if (context_->tracker.size() == 0) co_return;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return;
    poll.expires_after(std::min<std::chrono::steady_clock::duration>(shutdownPollInterval,
                                                                     deadline - now));
    co_await poll.async_wait(tuple);
  }
}

}  // namespace tamrinet::http
