// What the virtual network asks of the side that owns real I/O. The stack never blocks and never
// reads a clock: it calls these synchronously from its own (single) thread of control, and the
// host feeds results back through virtualNetwork's on... operations, never from inside one of
// these calls (the network is not re-entrant).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "usernet/stack/dns_types.hpp"
#include "usernet/stack/flow_types.hpp"

namespace tamrinet::usernet::stack {

enum class diagnosticLevel { warning, error };

class networkHost {
 public:
  virtual ~networkHost() = default;

  // ---- frames toward the guest ----
  // Frames are written in place: guestFrameSlot lends a buffer of at least 1514 bytes (empty
  // when the host's queue is at its hard limit), and sendGuestFrame queues the first `length`
  // bytes of the slot last lent, in order of the calls. A slot not sent is simply reused.
  virtual std::span<std::uint8_t> guestFrameSlot() = 0;
  virtual void sendGuestFrame(std::size_t length) = 0;
  // How many more frames may be queued before the guest's queue reaches its high-water mark:
  // the budget that paces new TCP data. Replies and control frames may go beyond it.
  virtual std::size_t guestQueueRoom() const = 0;

  // ---- UDP flows ----
  // Open a host socket connected to key.destination (the first datagram follows at once), send
  // one datagram on it, close it. A socket that cannot be opened or written is reported back
  // through virtualNetwork::onUdpFlowFailed.
  virtual void udpOpen(udpFlowId id, const udpFlowKey& key) = 0;
  virtual void udpSend(udpFlowId id, std::span<const std::uint8_t> payload) = 0;
  virtual void udpClose(udpFlowId id) = 0;

  // ---- TCP connections ----
  // Connect a host socket to key.destination, with keep-alive on. Answered later, exactly once,
  // by virtualNetwork::onTcpConnected or onTcpConnectFailed (unless closed or aborted first).
  virtual void tcpConnect(tcpConnectionId id, const tcpFlowKey& key) = 0;
  // Writes what the socket takes now and returns that count (0 to data.size()). When it is less
  // than data.size(), the host calls virtualNetwork::onTcpWritable once the socket takes more.
  virtual std::size_t tcpSend(tcpConnectionId id, std::span<const std::uint8_t> data) = 0;
  // The same for bytes in pieces, taken in order: one write where the host can gather them.
  virtual std::size_t tcpSendPieces(tcpConnectionId id,
                                    std::span<const std::span<const std::uint8_t>> pieces) {
    std::size_t sent = 0;
    for (auto piece : pieces) {
      const std::size_t n = tcpSend(id, piece);
      sent += n;
      if (n < piece.size()) break;
    }
    return sent;
  }
  // Shuts down the sending side of the host socket (our FIN toward the destination).
  virtual void tcpShutdownSend(tcpConnectionId id) = 0;
  // Allows the host to read `bytes` more from the socket; what it reads comes back through
  // virtualNetwork::onTcpFromHost, never more in total than was granted. The end of the
  // socket's stream (onTcpHostEnded) and its failure (onTcpHostFailed) need no credit to be
  // reported, but a socket without credit is not watched (its unread bytes would wake the host
  // again and again), so an end or reset that arrives while none is left is reported at the next
  // grant. Before each read the host asks virtualNetwork::tcpReadRoom how much of the credit the
  // network can store now and reads no more; after a zero it waits for the next grant, which
  // may be of zero bytes (the network has storage again; the credit stands).
  virtual void tcpGrant(tcpConnectionId id, std::size_t bytes) = 0;
  // Releases the socket after both directions ended. No event for the id follows.
  virtual void tcpClose(tcpConnectionId id) = 0;
  // Resets the host connection (or gives up the attempt) and releases it. No event follows.
  virtual void tcpAbort(tcpConnectionId id) = 0;
  // (The host has already released the socket when it reports onTcpConnectFailed or
  // onTcpHostFailed; closing or aborting the id after that does nothing.)

  // ---- DNS ----
  // Resolve with the host's system resolver; the answer comes back through
  // virtualNetwork::onResolved with the same id. False: the host has no room for another
  // lookup now (its bound is shared by every network of the process); nothing will come back,
  // and the query is dropped as if the guest's table were full.
  virtual bool resolve(lookupId id, const dnsLookup& lookup) = 0;

  // ---- diagnostics ----
  // A diagnostic line of the switch and its services (message text only; the host formats it).
  virtual void diagnostic(diagnosticLevel level, std::string message) = 0;
  // The IPv4 stack's own "martian packet" line (already rate-limited by the stack); the line
  // names the place in the stack's source that dropped the packet.
  struct sourcePosition {
    std::string_view file;
    int line = 0;
  };
  virtual void martianPacket(bool loopbackSource, sourcePosition where) = 0;
};

}  // namespace tamrinet::usernet::stack
