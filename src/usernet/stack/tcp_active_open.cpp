// Connections the host opens toward the guest (port forwards): the active side of RFC 9293's
// handshake. The host's socket is already connected when our SYN goes out, from the gateway's
// address and a port of its own, offering what our passive side agrees to (MSS, window scale,
// SACK, timestamps). The SYN goes again on the retransmission timer (1 s, doubling) until the
// guest answers or openTimeout passes. Its SYN-ACK establishes the connection, which is then
// relayed as any other; its reset or the time-out aborts the host's socket, so that the host's
// peer learns at once that nobody listens there.
#include <algorithm>

#include "usernet/stack/network_settings.hpp"
#include "usernet/stack/tcp_stack.hpp"

namespace tamrinet::usernet::stack {
namespace {

namespace flag = wire::tcpFlag;

// RFC 6298 section 5.7: after a SYN was sent again, data starts from a 3 s time-out unless
// the handshake measured a round trip.
constexpr std::chrono::seconds rtoAfterSynLoss{3};

}  // namespace

std::optional<tcpConnectionId> tcpStack::openToGuest(const tcpFlowKey& key, instant now) {
  if (byKey_.count(key) != 0) return std::nullopt;
  if (connections_.size() >= maxConnections) {
    ++counters_.tcpTableFull;
    return std::nullopt;
  }
  if (opening_ >= maxOpening) {
    ++counters_.tcpOpensOverLimit;
    return std::nullopt;
  }
  tcpConnection& c = addConnection(key);
  c.state = tcpState::synSent;
  ++opening_;
  c.iss = initialSequence(key, now);
  c.sndUna = c.sndNxt = c.sndMax = c.iss;
  c.openDeadline = now + openTimeout;
  c.timing = true;  // the SYN's round trip, unless it has to go again (Karn)
  c.timedSeq = c.iss + 1;
  c.timedAt = now;
  ++counters_.tcpOpensToGuest;
  sendSyn(c, now);
  startRetransmitTimer(c, now);
  return c.id;
}

void tcpStack::sendSyn(tcpConnection& c, instant now) {
  wire::tcpRepr header = replyHeader(c.key);
  header.sequence = c.iss.value();
  header.flags = flag::syn;
  // The window of a SYN is never scaled (RFC 7323 section 2.2).
  header.window = static_cast<std::uint16_t>(std::min<std::size_t>(c.rcvBuffer.room(), 0xFFFF));
  header.options.mss = linkMss;
  header.options.windowScale = tcpConnection::windowShift;
  header.options.sackPermitted = true;
  header.options.timestamp = wire::tcpTimestamp{tcpTimestampClock(now), 0};
  if (links_.sendTcpSegment(c.key, header, {}, {}, now)) {
    ++counters_.tcpSegmentsSent;
  } else {
    ++counters_.tcpNotQueued;
  }
  c.sndNxt = c.iss + 1;
  c.sndMax = seqMax(c.sndMax, c.sndNxt);
}

void tcpStack::onSynSent(tcpConnection& c, const wire::tcpPacket& segment, instant now) {
  // RFC 9293 section 3.10.7.3, in its order: the ACK, the RST, then the SYN.
  const bool acked = segment.has(flag::ack);
  const tcpSeq ack(segment.acknowledgment());
  if (acked && ack != c.sndNxt) {
    // Acknowledges something never sent: an old segment, answered by a reset of its own.
    ++counters_.tcpAckTooNew;
    if (!segment.has(flag::rst)) {
      wire::tcpRepr reset = replyHeader(c.key);
      reset.sequence = ack.value();
      reset.flags = flag::rst;
      links_.sendTcpSegment(c.key, reset, {}, {}, now);
    }
    return;
  }
  if (segment.has(flag::rst)) {
    // Only a reset that acknowledges our SYN refuses it; one without could be anyone's.
    if (!acked) {
      ++counters_.tcpRstIgnored;
      return;
    }
    ++counters_.tcpRstAccepted;
    ++counters_.tcpOpensRefused;
    remove(c, true);
    return;
  }
  if (!segment.has(flag::syn) || !acked) {
    // A guest's SYN of its own (a simultaneous open) is not taken up either: ours goes again on
    // its timer, and the guest's answer to it completes the handshake.
    ++counters_.tcpAttemptsIgnored;
    return;
  }
  const tcpSeq seq(segment.sequence());
  const wire::tcpOptions options = segment.options();
  c.irs = seq;
  c.rcvNxt = seq + 1;
  c.rcvAdvertised = c.rcvNxt;
  agreeOptions(c, options, segment.window());
  c.sndWl1 = seq;
  c.sndWl2 = ack;
  c.sndUna = ack;
  c.cwnd = tcpInitialWindowSegments * c.mss;
  if (c.timestamps && options.timestamp->echo != 0) {
    const std::uint32_t rtt = tcpTimestampClock(now) - options.timestamp->echo;
    if (rtt < 60000) takeRttSample(c, std::chrono::milliseconds(rtt));
  } else if (c.timing) {
    takeRttSample(c, std::chrono::duration_cast<std::chrono::microseconds>(now - c.timedAt));
  }
  c.timing = false;
  if (!c.rttMeasured && c.backoffs > 0) c.rto = rtoAfterSynLoss;
  c.backoffs = 0;
  c.rtoAt = {};
  c.openDeadline = {};
  --opening_;
  establish(c, now);
  c.ackNow = true;  // the handshake's third segment, at the flush
  markDirty(c);
  armTimer(c);
}

}  // namespace tamrinet::usernet::stack
