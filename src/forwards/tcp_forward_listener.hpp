// A TCP forward's listener: each accepted connection goes to the live network, which opens a
// connection to the guest for it, or is reset at once when no VM is connected. Everything runs
// on the listener's own strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>

#include "common/result.hpp"
#include "forwards/forward_listener.hpp"

namespace tamrinet::forwards {

class tcpForwardListener final : public forwardListener,
                                 public std::enable_shared_from_this<tcpForwardListener> {
 public:
  // Binds and listens at once ("listen tcp a.b.c.d:p: bind: address already in use" when it
  // cannot), then accepts until closed.
  static common::result<std::shared_ptr<tcpForwardListener>> open(
      const boost::asio::any_io_executor& executor, const boost::asio::ip::tcp::endpoint& at,
      device::forwardTag tag, device::guestEndpoint target, forwardingSource source);

  tcpForwardListener(const boost::asio::any_io_executor& executor, device::forwardTag tag,
                     device::guestEndpoint target, forwardingSource source);

  std::uint16_t port() const { return port_; }
  void close(std::function<void()> closed) override;
  void closeNow() override;

 private:
  struct state;
  std::shared_ptr<state> state_;  // shared with the accept loop's completions
  std::uint16_t port_ = 0;
};

}  // namespace tamrinet::forwards
