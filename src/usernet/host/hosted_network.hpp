// The Asio side of one virtual network: it drives the pure stack (stack::virtualNetwork) from a
// strand, serves the switch end of the device's stream, owns the host UDP sockets of the flows
// and the host TCP sockets of the connections (tcpHostSockets), the one deadline timer and the
// queue of frames waiting for the guest, and runs system resolver lookups on the blocking pool.
//
// Back-pressure: frames for the guest wait in a short queue until the device's reader takes them.
// While the queue is above its high-water mark no UDP socket is read, and TCP sockets are read
// only against the credit the stack grants, so a guest that stops reading stalls the network
// instead of growing memory.
//
// Lifetime: shared (Asio tasks keep it alive). serveVirtualSwitch returns when the stream fails or
// the cancellation flag is found set between two frames; the network then stops: its sockets
// close, its timers cancel, lookups still running are discarded on return.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>

#include "usernet/host/diagnostics.hpp"
#include "usernet/host/memory_pipe.hpp"
#include "usernet/stack/dns_types.hpp"
#include "usernet/stack/network_counters.hpp"

namespace boost::asio {
class thread_pool;
}

namespace tamrinet::usernet::host {

using resolveFunction = std::function<stack::dnsLookupResult(const stack::dnsLookup&)>;

struct hostedNetworkOptions {
  boost::asio::any_io_executor executor;
  boost::asio::thread_pool* blockingPool = nullptr;  // none: lookups run inline (tests only)
  resolveFunction resolve;                           // the system resolver unless replaced
  lineSink diagnostics;                              // standard error unless replaced
  // Called once when the network stops, with its final counters (benchmarks and tools).
  std::function<void(const stack::networkCounters&)> onStopped;
};

class hostedNetwork {
 public:
  static std::shared_ptr<hostedNetwork> create(hostedNetworkOptions options);
  virtual ~hostedNetwork() = default;

  // Starts the task serveVirtualSwitch on the network's strand: it serves the switch end of the
  // stream until the stream fails, or until `cancelled` is found set between two frames; then it
  // stops the network and closes the end.
  virtual void start(std::unique_ptr<memoryPipeEnd> switchEnd,
                     std::shared_ptr<std::atomic<bool>> cancelled) = 0;
};

}  // namespace tamrinet::usernet::host
