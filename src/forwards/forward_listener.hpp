// What every forward toward the guest holds on the host: a TCP listener or a UDP socket, bound
// when the forward is made and open until it is deleted. It hands what arrives to the network
// of the tunnel that is live at the time (through `forwardingSource`), or refuses it when none
// is: a TCP connection is reset at once, a datagram is dropped.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "device/guest_forwarding.hpp"

namespace tamrinet::forwards {

// The port forwards of the live tunnel's network, or nothing while no VM is connected.
using forwardingSource = std::function<std::shared_ptr<device::guestForwarding>()>;

class forwardListener {
 public:
  virtual ~forwardListener() = default;
  // Stops listening, then ends the forward's connections and flows in the live network, then
  // calls `closed` (from the listener's own strand); safe from any thread, once or more. What
  // it accepted before is ended too, never left behind.
  virtual void close(std::function<void()> closed) = 0;
  // Closes at once: only when no thread runs the I/O context any more.
  virtual void closeNow() = 0;
};

}  // namespace tamrinet::forwards
