// The host TCP sockets of one virtual network, named by the stack's connection ids: the host
// half of networkHost's TCP calls. Results and socket events go to a tcpHostEvents, which the
// owner turns into calls of the stack.
//
// Everything runs on one strand (the executor given), and no event is ever delivered from inside
// one of the six operations: their outcomes are posted or wait for the socket, because the stack
// that calls them is not re-entrant. After close() or abort() of an id, or abortAll(), no event
// for that connection arrives, even from a completion already queued (each connection carries a
// serial that stale completions fail to match).
//
// Reading is paced by credit: a socket is watched for readability only while it has credit, and
// is read into one receive buffer shared by the whole network, at most the credit at a time.
// With no credit left the socket is not watched at all, so an end of stream or a reset arriving
// then is learned at the next grant (or at once, when the end is already there as the credit
// runs out). An idle connection holds a socket and a few words.
//
// A connection whose attempt failed, or whose socket failed, is released by this class before the
// event is delivered; a later close() or abort() of its id does nothing.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "usernet/stack/flow_types.hpp"
#include "usernet/stack/network.hpp"

namespace tamrinet::usernet::host {

class tcpHostEvents {
 public:
  virtual ~tcpHostEvents() = default;
  virtual void onTcpConnected(stack::tcpConnectionId id) = 0;
  virtual void onTcpConnectFailed(stack::tcpConnectionId id, stack::tcpConnectFailure failure,
                                  std::string_view cause) = 0;
  // `data` lives in the shared receive buffer: it is valid only during the call.
  virtual void onTcpFromHost(stack::tcpConnectionId id, std::span<const std::uint8_t> data) = 0;
  virtual void onTcpHostEnded(stack::tcpConnectionId id) = 0;
  virtual void onTcpHostFailed(stack::tcpConnectionId id) = 0;
  virtual void onTcpWritable(stack::tcpConnectionId id) = 0;
};

class tcpHostSockets {
 public:
  // Bytes of the receive buffer shared by all connections: the most one read takes.
  static constexpr std::size_t receiveBufferSize = 64 * 1024;

  // `strand` runs every handler; `events` must outlive this object or abortAll().
  tcpHostSockets(boost::asio::any_io_executor strand, tcpHostEvents& events);
  // Aborts what is left. Destroy on the strand, or once abortAll() ran there.
  ~tcpHostSockets();
  tcpHostSockets(const tcpHostSockets&) = delete;
  tcpHostSockets& operator=(const tcpHostSockets&) = delete;

  // Connects to key.destinationAddress:destinationPort with keep-alive on; answered once by
  // onTcpConnected or onTcpConnectFailed. The system's connect time-out applies.
  void connect(stack::tcpConnectionId id, const stack::tcpFlowKey& key);
  // The same to another destination than the key's (a host service the guest reaches on the
  // gateway's own address).
  void connect(stack::tcpConnectionId id, const boost::asio::ip::tcp::endpoint& destination);
  // Takes a socket already connected (a port forward's accepted connection) under id, with
  // keep-alive on; no onTcpConnected follows. The socket may have come from any executor of the
  // same I/O context: its handlers run on the strand all the same.
  void adopt(stack::tcpConnectionId id, boost::asio::ip::tcp::socket socket);
  // Writes what the socket takes now. When that is less than offered, onTcpWritable follows once
  // the socket takes more. A write error is reported by onTcpHostFailed.
  std::size_t send(stack::tcpConnectionId id, std::span<const std::uint8_t> data);
  void shutdownSend(stack::tcpConnectionId id);
  // Adds read credit: onTcpFromHost delivers never more in total than was granted.
  void grant(stack::tcpConnectionId id, std::size_t bytes);
  // Releases the socket (an orderly close).
  void close(stack::tcpConnectionId id);
  // Releases the socket with a reset toward the peer, or gives up a pending attempt.
  void abort(stack::tcpConnectionId id);
  // Aborts every connection: the network is going away, and a FIN would tell peers that a cut
  // stream ended normally.
  void abortAll();

  std::size_t size() const;

 private:
  struct state;
  std::shared_ptr<state> state_;  // shared with pending completions
};

}  // namespace tamrinet::usernet::host
