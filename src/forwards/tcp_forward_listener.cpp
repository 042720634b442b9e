#include "forwards/tcp_forward_listener.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>

#include "http/listen_address.hpp"

namespace tamrinet::forwards {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// After a failed accept (no descriptor left) the listener waits this long before the next, so
// that it does not spin while the process is at its limit.
constexpr std::chrono::milliseconds acceptRetryPause{100};

// A zero linger time makes the close a reset: the host's peer learns at once that nobody
// takes the connection.
void refuseConnection(tcp::socket& socket) {
  error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

}  // namespace

struct tcpForwardListener::state : std::enable_shared_from_this<state> {
  state(const asio::any_io_executor& executor, device::forwardTag t, device::guestEndpoint to,
        forwardingSource s)
      : strand(asio::make_strand(executor)),
        acceptor(strand),
        retry(strand),
        tag(t),
        target(to),
        source(std::move(s)) {}

  void acceptNext() {
    acceptor.async_accept(asio::bind_executor(
        strand, [self = shared_from_this()](const error_code& ec, tcp::socket socket) {
          self->onAccepted(ec, std::move(socket));
        }));
  }

  void onAccepted(const error_code& ec, tcp::socket socket) {
    if (closed || ec == asio::error::operation_aborted) return;
    if (ec) {
      retry.expires_after(acceptRetryPause);
      retry.async_wait([self = shared_from_this()](const error_code& waited) {
        if (!waited && !self->closed) self->acceptNext();
      });
      return;
    }
    if (auto forwarding = source()) {
      forwarding->connectToGuest(tag, std::move(socket), target);
    } else {
      refuseConnection(socket);
    }
    acceptNext();
  }

  void close(const std::function<void()>& whenClosed) {
    if (closed) {
      if (whenClosed) whenClosed();
      return;
    }
    closed = true;
    error_code ignored;
    acceptor.close(ignored);
    retry.cancel();
    // After every connection this listener handed on: the network takes them in order.
    if (auto forwarding = source()) forwarding->endForward(tag);
    if (whenClosed) whenClosed();
  }

  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  device::forwardTag tag;
  device::guestEndpoint target;
  forwardingSource source;
  bool closed = false;
};

tcpForwardListener::tcpForwardListener(const asio::any_io_executor& executor,
                                       device::forwardTag tag, device::guestEndpoint target,
                                       forwardingSource source)
    : state_(std::make_shared<state>(executor, tag, target, std::move(source))) {}

common::result<std::shared_ptr<tcpForwardListener>> tcpForwardListener::open(
    const asio::any_io_executor& executor, const tcp::endpoint& at, device::forwardTag tag,
    device::guestEndpoint target, forwardingSource source) {
  auto listener = std::make_shared<tcpForwardListener>(executor, tag, target, std::move(source));
  if (auto opened = http::openListener(listener->state_->acceptor, at, false); !opened) {
    return common::fail(opened.error());
  }
  error_code ec;
  listener->port_ = listener->state_->acceptor.local_endpoint(ec).port();
  asio::post(listener->state_->strand, [s = listener->state_] { s->acceptNext(); });
  return listener;
}

void tcpForwardListener::close(std::function<void()> closed) {
  asio::post(state_->strand, [s = state_, closed = std::move(closed)] { s->close(closed); });
}

void tcpForwardListener::closeNow() {
  state_->closed = true;
  error_code ignored;
  state_->acceptor.close(ignored);
  state_->retry.cancel();
}

}  // namespace tamrinet::forwards
