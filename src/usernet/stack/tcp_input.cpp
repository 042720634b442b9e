// Segments from the guest, split by event: a SYN that opens a connection, then for a
// synchronized connection the checks of RFC 9293 section 3.10.7.4 in their order (sequence
// number, RST, SYN, ACK, data, FIN), with RFC 5961's tighter rules for RST, SYN and ACK.
#include <algorithm>

#include "usernet/stack/network_settings.hpp"
#include "usernet/stack/tcp_stack.hpp"

namespace tamrinet::usernet::stack {
namespace {

namespace flag = wire::tcpFlag;

// Addresses no connection can have: broadcast (the subnet's too), multicast, and "this network",
// which a host socket would take for the host itself.
bool refusedDestination(common::ipv4Address a) {
  const bool multicast = (a.value() >> 28) == 0xE;
  const bool subnetBroadcast = a == common::ipv4Address(guestSubnet.address().value() | 0xFF);
  return a.isBroadcast() || subnetBroadcast || multicast || (a.value() >> 24) == 0;
}

}  // namespace

tcpSeq initialSequence(const tcpFlowKey& key, instant now) {
  // RFC 6528: a clock that ticks every 4 microseconds plus a function of the connection's
  // addresses, so a new incarnation starts beyond the old one's numbers.
  std::uint64_t h = flowKeyHash{}(key) * 0x9E3779B97F4A7C15ull;
  auto ticks = static_cast<std::uint64_t>(now.count() / 4000);
  return tcpSeq(static_cast<std::uint32_t>((h >> 32) + ticks));
}

void tcpStack::onSegment(const wire::ipv4Repr& ip, std::span<const std::uint8_t> bytes,
                         instant now) {
  auto segment = wire::tcpPacket::check(bytes);
  if (!segment) {
    ++counters_.tcpMalformed;
    return;
  }
  ++counters_.tcpSegmentsReceived;
  const tcpFlowKey key{ip.source, segment->sourcePort(), ip.destination,
                       segment->destinationPort()};
  if (refusedDestination(ip.destination) || refusedDestination(ip.source)) {
    ++counters_.tcpRefusedDestination;
    return;
  }
  auto it = byKey_.find(key);
  if (it == byKey_.end()) {
    if (segment->has(flag::rst)) return;  // never answer a reset
    if (segment->has(flag::syn) && !segment->has(flag::ack)) {
      onNewSyn(key, *segment, now);
    } else {
      resetUnknown(key, *segment, now);
    }
    return;
  }
  tcpConnection& c = *connections_.at(it->second);
  const tcpSeq seq(segment->sequence());
  if (c.state == tcpState::connecting) {
    // Waiting for the host: the guest's retransmitted SYN is ignored (it will try again),
    // its reset gives up the attempt.
    if (segment->has(flag::rst) && (seq == c.rcvNxt || seq == c.irs)) {
      ++counters_.tcpRstAccepted;
      remove(c, true);
    } else {
      ++counters_.tcpAttemptsIgnored;
    }
    return;
  }
  if (c.state == tcpState::synSent) {
    onSynSent(c, *segment, now);
    return;
  }
  if (c.state == tcpState::timeWait && segment->has(flag::syn) && !segment->has(flag::ack) &&
      seq > c.rcvNxt) {
    // RFC 9293 section 3.10.7.4: a new incarnation may reuse a connection in TIME-WAIT. Bytes
    // of the old one the host socket has not taken yet are lost: that socket is reset.
    remove(c, !c.dns && !c.hostClosed);
    onNewSyn(key, *segment, now);
    return;
  }
  onSynchronized(c, *segment, now);
}

void tcpStack::onNewSyn(const tcpFlowKey& key, const wire::tcpPacket& segment, instant now) {
  const tcpSeq seq(segment.sequence());
  if (key.destinationAddress.isLinkLocal()) {
    ++counters_.tcpLinkLocalRefused;
    wire::tcpRepr reset = replyHeader(key);
    reset.acknowledgment = (seq + 1).value();
    reset.flags = flag::rst | flag::ack;
    links_.sendTcpSegment(key, reset, {}, {}, now);
    return;
  }
  const bool local = key.destinationAddress == gatewayIP && key.destinationPort == dnsPort;
  if (connections_.size() >= maxConnections) {
    ++counters_.tcpTableFull;
    return;
  }
  if (!local && connecting_ >= maxConnecting) {
    ++counters_.tcpAttemptsIgnored;
    return;
  }
  tcpConnection& c = addConnection(key);
  c.irs = seq;
  c.rcvNxt = seq + 1;
  agreeOptions(c, segment.options(), segment.window());
  c.sndWl1 = seq;
  c.iss = initialSequence(key, now);
  c.sndUna = c.sndNxt = c.sndMax = c.iss;
  c.sndWl2 = c.iss;
  c.cwnd = tcpInitialWindowSegments * c.mss;
  c.rcvAdvertised = c.rcvNxt;

  if (local) {
    c.dns = std::make_unique<dnsTcpSession>();
    c.state = tcpState::synReceived;
    sendSynAck(c, now);
    startRetransmitTimer(c, now);
    armTimer(c);
    return;
  }
  c.state = tcpState::connecting;
  ++connecting_;
  host_.tcpConnect(c.id, key);
}

bool tcpStack::acceptable(const tcpConnection& c, tcpSeq seq, std::uint32_t length) const {
  const std::uint32_t window = seqDistance(c.rcvNxt, c.rcvAdvertised);
  const tcpSeq right = c.rcvNxt + window;
  if (length == 0) {
    if (window == 0) return seq == c.rcvNxt;
    return c.rcvNxt <= seq && seq < right;
  }
  if (window == 0) return false;
  const tcpSeq last = seq + (length - 1);
  return (c.rcvNxt <= seq && seq < right) || (c.rcvNxt <= last && last < right);
}

void tcpStack::onSynchronized(tcpConnection& c, const wire::tcpPacket& segment, instant now) {
  const tcpSeq seq(segment.sequence());
  const auto payload = segment.payload();
  const bool syn = segment.has(flag::syn);
  const bool fin = segment.has(flag::fin);
  const auto length = static_cast<std::uint32_t>(payload.size() + (syn ? 1 : 0) + (fin ? 1 : 0));

  if (c.state == tcpState::synReceived && syn && !segment.has(flag::ack) && seq == c.irs) {
    sendSynAck(c, now);  // our SYN-ACK was lost: the guest sent its SYN again
    return;
  }
  if (!acceptable(c, seq, length)) {
    if (segment.has(flag::rst)) {
      ++counters_.tcpRstIgnored;
      return;
    }
    ++counters_.tcpOutOfWindow;
    // A zero window still takes the ACK of a probe at the edge (RFC 9293 section 3.10.7.4).
    if (seq == c.rcvNxt && segment.has(flag::ack) && !syn) {
      if (!onAck(c, segment, now)) return;
    }
    // The guest's FIN again, below rcv.nxt: TIME-WAIT restarts (RFC 9293 section 3.10.7.4).
    if (fin && c.state == tcpState::timeWait) enterTimeWait(c, now);
    c.ackNow = true;
    markDirty(c);
    return;
  }
  if (segment.has(flag::rst)) {
    onRst(c, seq, now);
    return;
  }
  if (syn) {
    // RFC 5961 section 4.2: any SYN on a synchronized connection gets a challenge ACK.
    ++counters_.tcpSynChallenged;
    c.ackNow = true;
    markDirty(c);
    return;
  }
  if (!segment.has(flag::ack)) {
    ++counters_.tcpWithoutAck;
    return;
  }
  const wire::tcpOptions options =
      segment.headerLength() > wire::tcpMinimumHeader ? segment.options() : wire::tcpOptions{};
  // RFC 7323 section 4.3: TS.Recent follows the segment that covers the last ACK sent, and
  // never moves back (timestamps compare modulo 2^32, like sequence numbers).
  if (c.timestamps && options.timestamp && seq <= c.lastAckSent &&
      static_cast<std::int32_t>(options.timestamp->value - c.tsRecent) >= 0) {
    c.tsRecent = options.timestamp->value;
  }
  if (!onAck(c, segment, options, now)) return;

  const bool receiving = c.state == tcpState::established || c.state == tcpState::finWait1 ||
                         c.state == tcpState::finWait2;
  if (!payload.empty()) {
    if (receiving) {
      if (segment.has(flag::psh)) c.pushSeen = true;
      onData(c, seq, payload, now);
    } else {
      c.ackNow = true;  // data after the guest's FIN is not taken
      markDirty(c);
    }
  }
  if (fin) {
    const tcpSeq finAt = seq + static_cast<std::uint32_t>(payload.size());
    if (receiving && finAt == c.rcvNxt) {
      onFin(c, now);
    } else if (receiving && finAt > c.rcvNxt) {
      c.finPending = finAt;  // taken once the data before it is in
      c.ackNow = true;
      markDirty(c);
    } else {
      c.ackNow = true;  // a retransmitted FIN: acknowledge it again
      if (c.state == tcpState::timeWait) enterTimeWait(c, now);
      markDirty(c);
    }
  }
}

void tcpStack::onRst(tcpConnection& c, tcpSeq seq, instant now) {
  // RFC 5961 section 3.2: only a reset at exactly rcv.nxt ends the connection; one elsewhere
  // in the window may be forged, so the guest is asked to confirm with a challenge ACK.
  if (seq == c.rcvNxt) {
    ++counters_.tcpRstAccepted;
    remove(c, true);
    return;
  }
  ++counters_.tcpRstChallenged;
  c.ackNow = true;
  markDirty(c);
}

bool tcpStack::onAck(tcpConnection& c, const wire::tcpPacket& segment, instant now) {
  const wire::tcpOptions options =
      segment.headerLength() > wire::tcpMinimumHeader ? segment.options() : wire::tcpOptions{};
  return onAck(c, segment, options, now);
}

bool tcpStack::onAck(tcpConnection& c, const wire::tcpPacket& segment,
                     const wire::tcpOptions& options, instant now) {
  const tcpSeq ack(segment.acknowledgment());
  const tcpSeq seq(segment.sequence());
  if (c.state == tcpState::synReceived) {
    if (!(c.sndUna < ack && ack <= c.sndMax)) {
      // RFC 9293 section 3.10.7.4: an unacceptable ACK in SYN-RECEIVED is answered by a reset.
      wire::tcpRepr reset = replyHeader(c.key);
      reset.sequence = ack.value();
      reset.flags = flag::rst;
      links_.sendTcpSegment(c.key, reset, {}, {}, now);
      return false;
    }
    // The window of the ACK that completes the handshake is the first scaled one.
    c.sndWnd = std::uint32_t{segment.window()} << c.sndShift;
    c.maxSndWnd = c.sndWnd;
    c.sndWl1 = seq;
    c.sndWl2 = ack;
    establish(c, now);
  }
  if (ack > c.sndMax) {
    ++counters_.tcpAckTooNew;
    c.ackNow = true;
    markDirty(c);
    return false;
  }
  // RFC 5961 section 5.2: an ACK further back than the largest window is not credible.
  if (ack < c.sndUna - std::max<std::uint32_t>(c.maxSndWnd, 65535)) {
    ++counters_.tcpAckTooOld;
    c.ackNow = true;
    markDirty(c);
    return false;
  }
  const std::uint32_t oldWindow = c.sndWnd;
  if (c.sndWl1 < seq || (c.sndWl1 == seq && c.sndWl2 <= ack)) {
    c.sndWnd = std::uint32_t{segment.window()} << c.sndShift;
    c.maxSndWnd = std::max(c.maxSndWnd, c.sndWnd);
    c.sndWl1 = seq;
    c.sndWl2 = ack;
    if (c.sndWnd > oldWindow) {
      grantCredit(c);
      markDirty(c);
      c.persistAt = {};  // the flush sends what the window takes, or arms the timer again
    }
  }
  if (c.sack) {
    for (std::uint8_t i = 0; i < options.sackCount; ++i) {
      const tcpSeq left(options.sack[i].left);
      const tcpSeq right(options.sack[i].right);
      if (c.sndUna < left && left < right && right <= c.sndMax) c.sacked.add(left, right);
    }
  }
  if (ack > c.sndUna) {
    if (c.timestamps && options.timestamp && options.timestamp->echo != 0) {
      const auto nowMs = static_cast<std::uint32_t>(now.count() / 1000000);
      const std::uint32_t rtt = nowMs - options.timestamp->echo;
      if (rtt < 60000) takeRttSample(c, std::chrono::milliseconds(rtt));
    }
    return onNewAck(c, ack, now);
  }
  const bool pure = segment.payload().empty() && !segment.has(flag::fin);
  if (ack == c.sndUna && pure && c.sndWnd == oldWindow && c.flight() > 0) onDuplicateAck(c, now);
  return true;
}

bool tcpStack::onNewAck(tcpConnection& c, tcpSeq ack, instant now) {
  std::uint32_t acked = seqDistance(c.sndUna, ack);
  if (c.sndUna == c.iss) --acked;  // our SYN
  const bool finAcked = c.finSent && ack > c.finSeq;
  if (finAcked && c.sndUna <= c.finSeq) --acked;
  c.sndBuffer.consume(acked);
  c.sndUna = ack;
  if (c.sndNxt < ack) c.sndNxt = ack;
  c.sacked.trimBelow(ack);
  if (c.timing && ack >= c.timedSeq) {
    c.timing = false;
    takeRttSample(c, std::chrono::duration_cast<std::chrono::microseconds>(now - c.timedAt));
  }
  c.backoffs = 0;

  updateCongestionWindow(c, ack, acked, now);

  c.probeSent = false;
  if (c.flight() == 0) {
    c.rtoAt = {};
    c.probeAt = {};
  } else {
    startRetransmitTimer(c, now);
    armTailProbe(c, now);
  }
  if (!c.inRecovery && sackShowsLoss(c)) enterRecovery(c, now);
  // An idle connection holds no buffer (the storage goes back to the pool, which new credit
  // takes it from again).
  if (c.sndBuffer.size() == 0) c.sndBuffer.release();
  if (finAcked) {
    if (!onOurFinAcked(c, now)) return false;
  }
  grantCredit(c);
  markDirty(c);
  armTimer(c);
  return true;
}

void tcpStack::onData(tcpConnection& c, tcpSeq seq, std::span<const std::uint8_t> payload,
                      instant now) {
  if (seq < c.rcvNxt) {  // the front was received before
    const std::uint32_t skip = seqDistance(seq, c.rcvNxt);
    if (skip >= payload.size()) {
      c.ackNow = true;
      markDirty(c);
      return;
    }
    payload = payload.subspan(skip);
    seq = c.rcvNxt;
  }
  // Only what the buffer holds is taken; the window offered never promised more.
  const tcpSeq right = c.rcvNxt + static_cast<std::uint32_t>(c.rcvBuffer.room());
  if (seq >= right) {
    counters_.tcpDataBeyondWindow += payload.size();
    c.ackNow = true;
    markDirty(c);
    return;
  }
  if (seq + static_cast<std::uint32_t>(payload.size()) > right) {
    const std::uint32_t keep = seqDistance(seq, right);
    counters_.tcpDataBeyondWindow += payload.size() - keep;
    payload = payload.first(keep);
  }
  const auto length = static_cast<std::uint32_t>(payload.size());

  if (seq == c.rcvNxt) {
    // Held until the flush, so a burst of segments reaches the host socket in one write.
    c.rcvBuffer.write(c.rcvBuffer.size(), payload);
    c.rcvBuffer.commit(length);
    c.rcvNxt += length;
    while (!c.outOfOrder.empty() && c.outOfOrder.ranges().front().left <= c.rcvNxt) {
      // A hole filled: what was held beyond it joins the in-order bytes (RFC 5681 section 4.2:
      // acknowledge at once).
      const tcpSeq end = c.outOfOrder.ranges().front().right;
      if (end > c.rcvNxt) {
        c.rcvBuffer.commit(seqDistance(c.rcvNxt, end));
        c.rcvNxt = end;
      }
      c.outOfOrder.trimBelow(c.rcvNxt);
      c.ackNow = true;
      c.pushSeen = true;  // a filled hole releases a batch at once
    }
    ++c.segmentsUnacked;
    if (length < c.mss) c.ackNow = true;  // the end of a burst: no reason to wait
    if (c.finPending && *c.finPending == c.rcvNxt) {
      c.finPending.reset();
      onFin(c, now);
    }
  } else {
    if (!c.outOfOrder.add(seq, seq + length)) {
      ++counters_.tcpOutOfOrderDropped;
    } else {
      ++counters_.tcpOutOfOrder;
      c.rcvBuffer.write(c.rcvBuffer.size() + seqDistance(c.rcvNxt, seq), payload);
      c.lastOutOfOrder = seq;
    }
    c.ackNow = true;  // a duplicate ACK, with SACK blocks, tells the guest at once
  }
  markDirty(c);
}

void tcpStack::onFin(tcpConnection& c, instant now) {
  c.rcvNxt += 1;
  c.finReceived = true;
  c.ackNow = true;
  markDirty(c);
  switch (c.state) {
    case tcpState::established:
      c.state = tcpState::closeWait;
      break;
    case tcpState::finWait1:
      c.state = tcpState::closing;
      break;
    case tcpState::finWait2:
      enterTimeWait(c, now);
      break;
    default:
      break;
  }
  deliverToHost(c, now);  // passes the FIN on once the bytes before it are out
}

bool tcpStack::onOurFinAcked(tcpConnection& c, instant now) {
  switch (c.state) {
    case tcpState::finWait1:
      c.state = tcpState::finWait2;
      return true;
    case tcpState::closing:
      enterTimeWait(c, now);
      return true;
    case tcpState::lastAck:
      if (!c.dns && !c.hostShutdown) {
        enterTimeWait(c, now);  // kept until a slow host socket takes the guest's last bytes
        return true;
      }
      remove(c, false);
      return false;
    default:
      return true;
  }
}

void tcpStack::resetUnknown(const tcpFlowKey& key, const wire::tcpPacket& segment, instant now) {
  // RFC 9293 section 3.10.7.1: the reset takes its numbers from the segment.
  ++counters_.tcpResetsToUnknown;
  wire::tcpRepr reset = replyHeader(key);
  if (segment.has(flag::ack)) {
    reset.sequence = segment.acknowledgment();
    reset.flags = flag::rst;
  } else {
    const auto length = static_cast<std::uint32_t>(segment.payload().size()) +
                        (segment.has(flag::syn) ? 1 : 0) + (segment.has(flag::fin) ? 1 : 0);
    reset.acknowledgment = segment.sequence() + length;
    reset.flags = flag::rst | flag::ack;
  }
  links_.sendTcpSegment(key, reset, {}, {}, now);
}

}  // namespace tamrinet::usernet::stack
