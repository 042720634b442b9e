// One TCP connection of the guest, as the gateway's end of it sees it: the state of RFC 9293
// section 3.3.2 plus `connecting` (the guest's SYN is held while the host connection is made),
// or `synSent` for a connection the host opens toward the guest (a port forward); the send side
// (host -> guest: snd.* variables, send buffer from snd.una, congestion state), the receive side
// (guest -> host: rcv.* variables, receive buffer of bytes not yet taken by the host socket,
// out-of-order ranges written straight into it), timers and the relay's flags.
//
// Invariants:
//   sndUna <= sndNxt <= sndMax; sndBuffer holds the bytes from sndUna, the FIN not included.
//   sndBuffer.size() + granted <= sndBuffer.capacity().
//   rcvBuffer holds, from its head, `rcvBuffer.size()` in-order bytes the host has not taken,
//   which end at rcvNxt; out-of-order bytes lie beyond, at their distance from rcvNxt.
//   rcvAdvertised (the right edge of the window offered) never moves left.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "usernet/stack/byte_ring.hpp"
#include "usernet/stack/flow_types.hpp"
#include "usernet/stack/instant.hpp"
#include "usernet/stack/tcp_ranges.hpp"
#include "usernet/stack/tcp_seq.hpp"

namespace tamrinet::usernet::stack {

enum class tcpState : std::uint8_t {
  connecting,   // guest's SYN seen; waiting for the host connection
  synSent,      // our SYN sent toward the guest (the host's socket is already connected)
  synReceived,  // SYN-ACK sent
  established,
  closeWait,    // the guest's FIN is in; ours is not sent yet
  lastAck,      // both FINs sent; waiting for the ACK of ours
  finWait1,     // our FIN sent, not acknowledged, the guest's not in
  finWait2,     // our FIN acknowledged, the guest's not in
  closing,      // both FINs in flight (simultaneous close)
  timeWait,
};

// DNS over TCP on the gateway's own port 53: the connection ends in the stack, not at a host
// socket.
struct dnsTcpSession {
  static constexpr std::size_t maxQueries = 128;  // per connection; later ones are not answered
  // Lookups of one connection at once; further queries wait in the connection's buffer (the
  // network's lookup table is shared by every guest socket).
  static constexpr std::size_t maxLookups = 16;
  static constexpr std::size_t maxMessage = 2 + 65535;  // a query with its length prefix

  std::vector<std::uint8_t> pending;  // bytes of the query being read (with its length prefix)
  std::size_t queries = 0;            // queries taken so far
  std::size_t lookups = 0;            // answers still waiting for the resolver
  bool full = false;                  // no more queries are taken
  instant deadline{};                 // the next query must arrive by then
};

struct tcpConnection {
  // Per-connection buffers, each way. The window offered to the guest is what its receive
  // buffer can still take; the host is let to read only what the send buffer can hold.
  static constexpr std::size_t bufferSize = 512 * 1024;
  static constexpr std::uint8_t windowShift = 4;  // 512 KiB must fit 16 bits << shift

  tcpConnection(tcpConnectionId id, const tcpFlowKey& key, ringPool* pool = nullptr)
      : id(id), key(key), sndBuffer(bufferSize, pool), rcvBuffer(bufferSize, pool) {}

  tcpConnectionId id;
  tcpFlowKey key;
  tcpState state = tcpState::connecting;

  // Options agreed in the handshake.
  bool timestamps = false;
  bool sack = false;
  std::uint8_t sndShift = 0;  // the guest's window scale
  std::uint8_t rcvShift = 0;  // ours (0 when the guest did not offer scaling)
  std::uint16_t mss = 536;    // payload bytes in a segment we send (options already taken off)
  std::uint32_t tsRecent = 0;
  tcpSeq lastAckSent;

  // Send side (RFC 9293 section 3.3.1).
  tcpSeq iss;
  tcpSeq sndUna;
  tcpSeq sndNxt;
  tcpSeq sndMax;        // highest sequence ever sent (sndNxt goes back after a time-out)
  std::uint32_t sndWnd = 0;
  std::uint32_t maxSndWnd = 0;
  tcpSeq sndWl1;
  tcpSeq sndWl2;
  byteRing sndBuffer;
  std::size_t granted = 0;  // host read credit not yet used
  bool hostEnded = false;   // the host socket's stream ended: our FIN follows the data
  bool finSent = false;
  tcpSeq finSeq;            // the sequence number of our FIN, once sent

  // Congestion control and loss recovery (RFC 5681, RFC 6582, with SACK from RFC 2018).
  std::uint32_t cwnd = 0;
  std::uint32_t ssthresh = 0xFFFFFFFF;
  int dupAcks = 0;
  bool inRecovery = false;
  tcpSeq recover;
  tcpSeq rexmitNext;        // next hole to fill in this recovery
  int rexmitAllowance = 0;  // retransmissions the last ACKs allow
  instant lastRexmitAt{};   // of the latest hole sent again in this recovery
  seqRanges sacked;

  // Round-trip time (RFC 6298).
  std::chrono::microseconds srtt{0};
  std::chrono::microseconds rttvar{0};
  std::chrono::microseconds rto{std::chrono::seconds(1)};
  bool rttMeasured = false;
  int backoffs = 0;
  bool timing = false;  // a segment is being timed (without timestamps)
  tcpSeq timedSeq;
  instant timedAt{};

  // Receive side.
  tcpSeq irs;
  tcpSeq rcvNxt;
  tcpSeq rcvAdvertised;  // right edge of the window last offered
  byteRing rcvBuffer;
  seqRanges outOfOrder;
  tcpSeq lastOutOfOrder;   // start of the latest out-of-order segment (first SACK block)
  bool finReceived = false;
  std::optional<tcpSeq> finPending;  // the guest's FIN arrived ahead of missing data
  bool hostShutdown = false;  // the guest's FIN was passed on to the host socket
  bool hostBlocked = false;   // the host socket took less than offered; waiting for writable
  bool pushSeen = false;      // a PSH arrived since the last write to the host socket
  instant deliverAt{};        // held bytes go to the host socket by then at the latest

  // What the next flush owes the guest.
  bool ackNow = false;
  int segmentsUnacked = 0;
  bool windowUpdate = false;

  // Timers (zero: off).
  instant rtoAt{};
  instant persistAt{};
  instant delayedAckAt{};
  instant timeWaitAt{};
  instant probeAt{};        // tail-loss probe (RFC 8985 section 7)
  instant openDeadline{};   // synSent: the guest must have answered our SYN by then
  bool probeSent = false;   // since the last new ACK
  std::chrono::microseconds persistInterval{0};

  std::unique_ptr<dnsTcpSession> dns;  // set for DNS over TCP to the gateway
  bool dirty = false;                  // in the stack's list of connections to flush
  bool hostClosed = false;             // tcpClose or tcpAbort was called

  std::uint32_t flight() const { return seqDistance(sndUna, sndMax); }
  std::uint32_t unsent() const {
    std::uint32_t sent = seqDistance(sndUna, sndNxt);
    if (finSent && sndNxt > finSeq) --sent;  // the FIN is not in the buffer
    return static_cast<std::uint32_t>(sndBuffer.size()) > sent
               ? static_cast<std::uint32_t>(sndBuffer.size()) - sent
               : 0;
  }
};

}  // namespace tamrinet::usernet::stack
