// A UDP forward's socket: each peer of the host that sends to it is a flow toward the guest in
// the live network, whose answers come back through this socket to that peer; with no VM
// connected, datagrams are dropped. Everything runs on the socket's own strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>

#include "common/result.hpp"
#include "forwards/forward_listener.hpp"

namespace tamrinet::forwards {

class udpForwardSocket final : public forwardListener {
 public:
  // Binds at once ("listen udp a.b.c.d:p: bind: address already in use" when it cannot), then
  // receives until closed.
  static common::result<std::shared_ptr<udpForwardSocket>> open(
      const boost::asio::any_io_executor& executor, const boost::asio::ip::udp::endpoint& at,
      device::forwardTag tag, device::guestEndpoint target, forwardingSource source);

  udpForwardSocket(const boost::asio::any_io_executor& executor, device::forwardTag tag,
                   device::guestEndpoint target, forwardingSource source);

  std::uint16_t port() const { return port_; }
  void close(std::function<void()> closed) override;
  void closeNow() override;

 private:
  struct state;
  std::shared_ptr<state> state_;
  std::uint16_t port_ = 0;
};

}  // namespace tamrinet::forwards
