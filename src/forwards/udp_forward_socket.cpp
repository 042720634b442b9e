#include "forwards/udp_forward_socket.hpp"

#include <array>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <vector>

#include "common/system_error_text.hpp"

namespace tamrinet::forwards {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

namespace {

// The largest datagram UDP over IPv4 carries.
constexpr std::size_t largestDatagram = 65507;
// The guest's answers waiting to be sent to host peers: UDP has no back-pressure, so a guest
// that sends faster than the socket takes loses the rest.
constexpr std::size_t maxRepliesWaiting = 256;

std::string errorText(const error_code& ec) {
  return ec.category() == boost::system::system_category() ? common::systemErrorText(ec.value())
                                                           : ec.message();
}

}  // namespace

struct udpForwardSocket::state : std::enable_shared_from_this<state>, device::udpForwardReplies {
  state(const asio::any_io_executor& executor, device::forwardTag t, device::guestEndpoint to,
        forwardingSource s)
      : strand(asio::make_strand(executor)),
        socket(strand),
        buffer(largestDatagram),
        tag(t),
        target(to),
        source(std::move(s)) {}

  void receiveNext() {
    socket.async_receive_from(
        asio::buffer(buffer), sender,
        asio::bind_executor(strand, [self = shared_from_this()](const error_code& ec,
                                                                std::size_t n) {
          self->onReceived(ec, n);
        }));
  }

  void onReceived(const error_code& ec, std::size_t n) {
    if (closed || ec == asio::error::operation_aborted) return;
    // Other errors are a peer's ICMP answer to an earlier reply (Windows reports them on the
    // next receive); the socket itself goes on.
    if (!ec && sender.address().is_v4()) {
      if (auto forwarding = source()) {
        const device::hostPeer peer{common::ipv4Address(sender.address().to_v4().to_uint()),
                                    sender.port()};
        forwarding->sendToGuest(tag, shared_from_this(), peer, target,
                                std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n));
      }
    }
    receiveNext();
  }

  // From the network's strand.
  void sendToPeer(const device::hostPeer& peer, std::span<const std::uint8_t> datagram) override {
    if (waiting.fetch_add(1) >= maxRepliesWaiting) {
      waiting.fetch_sub(1);
      return;
    }
    udp::endpoint to(asio::ip::address_v4(peer.address.bytes()), peer.port);
    asio::post(strand, [self = shared_from_this(), to,
                        bytes = std::vector<std::uint8_t>(datagram.begin(), datagram.end())] {
      self->waiting.fetch_sub(1);
      if (self->closed) return;
      error_code ignored;  // a reply the socket cannot take now is lost, as on any link
      self->socket.send_to(asio::buffer(bytes), to, 0, ignored);
    });
  }

  void close(const std::function<void()>& whenClosed) {
    if (closed) {
      if (whenClosed) whenClosed();
      return;
    }
    closed = true;
    error_code ignored;
    socket.close(ignored);
    if (auto forwarding = source()) forwarding->endForward(tag);
    if (whenClosed) whenClosed();
  }

  asio::strand<asio::any_io_executor> strand;
  udp::socket socket;
  std::vector<std::uint8_t> buffer;
  udp::endpoint sender;
  device::forwardTag tag;
  device::guestEndpoint target;
  forwardingSource source;
  std::atomic<std::size_t> waiting{0};
  bool closed = false;
};

udpForwardSocket::udpForwardSocket(const asio::any_io_executor& executor, device::forwardTag tag,
                                   device::guestEndpoint target, forwardingSource source)
    : state_(std::make_shared<state>(executor, tag, target, std::move(source))) {}

common::result<std::shared_ptr<udpForwardSocket>> udpForwardSocket::open(
    const asio::any_io_executor& executor, const udp::endpoint& at, device::forwardTag tag,
    device::guestEndpoint target, forwardingSource source) {
  auto forward = std::make_shared<udpForwardSocket>(executor, tag, target, std::move(source));
  udp::socket& socket = forward->state_->socket;
  const std::string text =
      "listen udp " + at.address().to_string() + ":" + std::to_string(at.port());
  error_code ec;
  socket.open(udp::v4(), ec);
  if (ec) return common::fail(text + ": socket: " + errorText(ec));
  socket.bind(at, ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) {
    error_code ignored;
    socket.close(ignored);
    return common::fail(text + ": bind: " + errorText(ec));
  }
  forward->port_ = socket.local_endpoint(ec).port();
  asio::post(forward->state_->strand, [s = forward->state_] { s->receiveNext(); });
  return forward;
}

void udpForwardSocket::close(std::function<void()> closed) {
  asio::post(state_->strand, [s = state_, closed = std::move(closed)] { s->close(closed); });
}

void udpForwardSocket::closeNow() {
  state_->closed = true;
  error_code ignored;
  state_->socket.close(ignored);
}

}  // namespace tamrinet::forwards
