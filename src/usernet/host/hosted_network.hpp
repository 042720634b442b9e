// The Asio side of one virtual network: it drives the pure stack (stack::virtualNetwork) from a
// strand, serves the network's side of the device's frame channel, owns the host UDP sockets of
// the flows and the host TCP sockets of the connections (tcpHostSockets) and the one deadline
// timer, and asks the process's lookupService for the DNS server's lookups.
//
// Guest frames are taken from the channel a batch at a time, and the stack's flush point (its
// ACKs) runs once per batch (and every few dozen frames), not once per frame.
//
// Back-pressure: frames for the guest wait in the channel until the device's reader takes them.
// While that queue is above its high-water mark no UDP socket is read, and TCP sockets are read
// only against the credit the stack grants, so a guest that stops reading stalls the network
// instead of growing memory.
//
// Port forwards (device::guestForwarding) reach it through forwarding(), which holds it weakly:
// each call posts to the strand, and once the network has stopped a socket handed over is reset.
//
// Lifetime: shared (Asio tasks keep it alive). It serves until the device's side of the channel
// closes (or the channel fails); the network then stops: its sockets close, its timers cancel,
// its queued lookups are dropped (those under way are discarded when they end, holding nothing
// of the network), and it closes its side of the channel.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>

#include "device/guest_forwarding.hpp"
#include "usernet/host/diagnostics.hpp"
#include "usernet/host/frame_channel.hpp"
#include "usernet/host/lookup_service.hpp"
#include "usernet/stack/dns_types.hpp"
#include "usernet/stack/network_counters.hpp"
#include "usernet/stack/network_settings.hpp"

namespace tamrinet::usernet::host {

struct hostedNetworkOptions {
  boost::asio::any_io_executor executor;
  // Blocking lookups (the types other than A) run here; none: on the network's strand (tests).
  // Every lookup goes through the io_context's lookupService, under its bound.
  boost::asio::thread_pool* blockingPool = nullptr;
  resolveFunction resolve;                           // the system resolver unless replaced
  stack::networkOptions network;                     // what may differ between networks
  lineSink diagnostics;                              // standard error unless replaced
  // Called once when the network stops, with its final counters (benchmarks and tools).
  std::function<void(const stack::networkCounters&)> onStopped;
};

class hostedNetwork {
 public:
  static std::shared_ptr<hostedNetwork> create(hostedNetworkOptions options);
  virtual ~hostedNetwork() = default;

  // Starts serving the network's side of `channel` on the network's strand.
  virtual void start(std::shared_ptr<frameChannel> channel) = 0;

  // The network's port forwards, for the device to offer.
  virtual std::shared_ptr<device::guestForwarding> forwarding() = 0;

  // The channel a device joined to a hosted network needs: its queue toward the guest is the
  // network's (high-water mark and hard limit).
  static frameChannelLimits channelLimits();
};

}  // namespace tamrinet::usernet::host
