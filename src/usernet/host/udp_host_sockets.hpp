// The host UDP sockets of one virtual network, one connected socket per flow, named by the
// stack's flow ids: the host half of networkHost's UDP calls. Datagrams and failures go to a
// udpHostEvents, which the owner turns into calls of the stack.
//
// Everything runs on one strand (the executor given). A failure is reported as a line at once
// but reaches the stack posted, never from inside one of the operations, because the stack that
// calls them is not re-entrant. After close() of an id, or closeAll(), nothing more arrives for
// that flow.
//
// Reading follows the guest's queue: a flow's socket is read only while the queue has room, in
// bursts of one system call each, several bursts a wake-up while room lasts. A flow that found
// the queue full waits for guestRoom(); without that wake-up, a flow whose replies filled the
// queue would stay silent for good.
//
// Sending is batched: send() queues a copy of the datagram, and flush() hands each flow's queued
// datagrams to its socket in one system call (sendmmsg where there is one). The owner flushes
// after each burst of the guest's frames; send() flushes by itself once a lot is large.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "usernet/stack/flow_types.hpp"

namespace tamrinet::usernet::host {

class udpHostEvents {
 public:
  virtual ~udpHostEvents() = default;
  // One burst of a flow's datagrams, in order; each is valid only during the call.
  virtual void onUdpFromHost(stack::udpFlowId id,
                             std::span<const std::span<const std::uint8_t>> datagrams) = 0;
  // The flow cannot go on; delivered posted, after the line of its cause.
  virtual void onUdpFlowFailed(stack::udpFlowId id) = 0;
  // A diagnostic line's text ("Can't proxy a datagram to udp: ...").
  virtual void udpError(std::string message) = 0;
  // True while frames for the guest are at their high-water mark.
  virtual bool guestQueueFull() const = 0;
  // A reader died of an exception (allocation), which is logged: the network cannot go on.
  virtual void onUdpReaderFailed() = 0;
};

class udpHostSockets {
 public:
  // Datagrams taken from a flow's socket in one system call. Each up to 45 frames for the guest
  // (a fragmented 64 KiB datagram): a burst read while the queue had room stays below its hard
  // limit.
  static constexpr std::size_t burst = 16;
  // Bursts read per readability wake-up at most, while the guest's queue has room: small
  // datagrams then pass a hundred and more at a time.
  static constexpr int burstsPerWake = 8;
  // Datagrams, and their bytes, that send() queues before it flushes by itself.
  static constexpr std::size_t sendLotDatagrams = 64;
  static constexpr std::size_t sendLotBytes = 256 * 1024;

  // `strand` runs every handler; `events` must outlive this object or closeAll().
  udpHostSockets(boost::asio::any_io_executor strand, udpHostEvents& events);
  ~udpHostSockets();
  udpHostSockets(const udpHostSockets&) = delete;
  udpHostSockets& operator=(const udpHostSockets&) = delete;

  // A socket connected to key.destinationAddress:destinationPort, read from now on.
  void open(stack::udpFlowId id, const stack::udpFlowKey& key);
  // Queues one datagram (a copy) for the flow's socket; a refusal reported by ICMP and a full
  // socket buffer lose it, as on a link.
  void send(stack::udpFlowId id, std::span<const std::uint8_t> payload);
  // Sends what send() queued, in order, a system call per flow.
  void flush();
  // Sends what is queued for the flow, then closes it.
  void close(stack::udpFlowId id);
  // Closes every flow and delivers nothing more: the network is going away.
  void closeAll();
  // The guest's queue drained below its mark: flows that waited for room read again.
  void guestRoom();

  std::size_t size() const;

 private:
  struct state;
  std::shared_ptr<state> state_;  // shared with the flows' readers
};

}  // namespace tamrinet::usernet::host
