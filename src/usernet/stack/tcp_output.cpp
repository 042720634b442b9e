// Segments toward the guest. Everything leaves from flush(): per connection, retransmissions
// of holes during recovery, then new data (within the guest's window, the congestion window
// and the room in the guest's queue), then the ACK still owed if no segment carried it.
// Control segments (ACKs, SYN-ACK, resets) are not held to the queue's room; data is.
#include <algorithm>
#include <optional>

#include "usernet/stack/network_settings.hpp"
#include "usernet/stack/tcp_stack.hpp"

namespace tamrinet::usernet::stack {
namespace {

namespace flag = wire::tcpFlag;

// IPv4 payload of one frame: the TCP header with its options and the data.
constexpr std::size_t segmentRoom = linkMtu - wire::ipv4Repr::headerLength;
constexpr std::chrono::milliseconds delayedAckTimeout{40};
constexpr std::size_t hostWriteBatch = 64 * 1024;
constexpr std::chrono::milliseconds hostWriteDelay{2};

}  // namespace

void tcpStack::flush(instant now) {
  std::size_t budget = host_.guestQueueRoom();
  // Connections marked during this flush (no room left) wait for the next one. Both lists keep
  // their storage, so a flush allocates nothing.
  flushing_.swap(dirty_);
  for (tcpConnectionId id : flushing_) {
    tcpConnection* c = lookup(id);
    if (!c) continue;
    c->dirty = false;
    flushConnection(*c, budget, now);
  }
  flushing_.clear();
}

void tcpStack::flushConnection(tcpConnection& c, std::size_t& budget, instant now) {
  if (c.state == tcpState::connecting || c.state == tcpState::synSent) return;
  // The guest's bytes go to the host socket in batches: at a PSH (the end of the guest's
  // write), once a batch is full, with its FIN, or a moment later; one large write lets the
  // host's own TCP send large segments.
  if (c.rcvBuffer.size() > 0 && !c.hostBlocked) {
    if (c.pushSeen || c.finReceived || c.dns || c.rcvBuffer.size() >= hostWriteBatch ||
        (c.deliverAt != instant{} && c.deliverAt <= now)) {
      deliverToHost(c, now);
    } else if (c.deliverAt == instant{}) {
      c.deliverAt = now + hostWriteDelay;
      armTimer(c);
    }
  }
  bool sentAny = false;
  if (c.state != tcpState::synReceived && c.state != tcpState::timeWait) {
    while (c.inRecovery && c.rexmitAllowance > 0 && budget > 0 && retransmitHole(c, now)) {
      --c.rexmitAllowance;
      --budget;
      sentAny = true;
    }
    while (budget > 0 && sendNewData(c, now)) {
      --budget;
      sentAny = true;
    }
    // Still something to send once the guest's queue drains: stay in line.
    if (budget == 0 && (c.unsent() > 0 || (c.hostEnded && !c.finSent))) markDirty(c);
  }
  if (sentAny && !c.ackNow && !c.windowUpdate) return;  // the data carried the ACK
  const bool owed = c.ackNow || c.windowUpdate || c.segmentsUnacked >= 2;
  if (owed) {
    sendAck(c, now);
  } else if (c.segmentsUnacked == 1 && c.delayedAckAt == instant{}) {
    // RFC 9293 section 3.8.6.3: one full segment may wait a little for a second one.
    c.delayedAckAt = now + delayedAckTimeout;
    armTimer(c);
  }
}

bool tcpStack::sendNewData(tcpConnection& c, instant now) {
  const bool open = c.state == tcpState::established || c.state == tcpState::closeWait;
  // After a time-out sndNxt goes back: data before our FIN, and the FIN, are sent again.
  const bool beforeFin = c.finSent && c.sndNxt <= c.finSeq;
  const bool finPhase = c.finSent && c.sndNxt == c.finSeq;
  if (!open && !beforeFin) return false;
  const std::uint32_t unsent = c.unsent();
  if (unsent > 0) {
    const tcpSeq windowEdge = c.sndUna + c.sndWnd;
    std::uint32_t inFlight = c.flight();
    if (c.inRecovery) inFlight -= std::min(inFlight, c.sacked.totalLength());
    // After a time-out sndNxt went back: only what lies beyond it counts as in flight.
    inFlight = std::min(inFlight, seqDistance(c.sndUna, c.sndNxt));
    const std::uint32_t byCwnd = c.cwnd > inFlight ? c.cwnd - inFlight : 0;
    const std::uint32_t usable = std::min(seqDistance(c.sndNxt, windowEdge), byCwnd);
    std::uint32_t length = std::min({std::uint32_t{c.mss}, unsent, usable});
    if (length == 0) {
      if (seqDistance(c.sndNxt, windowEdge) == 0 && c.flight() == 0 && c.persistAt == instant{}) {
        c.persistInterval = c.rto;  // RFC 9293 section 3.8.6.1: probe a closed window
        c.persistAt = now + c.persistInterval;
        armTimer(c);
      }
      return false;
    }
    // Sender silly-window avoidance (RFC 9293 section 3.8.6.2.1); no Nagle: the host's bytes
    // are relayed as they come.
    if (length < c.mss && length < unsent && length < c.maxSndWnd / 2) {
      // With nothing in flight no ACK comes to open the window further: the override time-out
      // of that section sends what fits (onPersistTimeout).
      if (c.flight() == 0 && c.persistAt == instant{}) {
        c.persistInterval = c.rto;
        c.persistAt = now + c.persistInterval;
        armTimer(c);
      }
      return false;
    }
    const std::uint8_t flags = flag::ack | (length == unsent ? flag::psh : 0);
    // Karn (RFC 6298 section 3): data sent again after a time-out is never timed.
    const bool fresh = c.sndNxt == c.sndMax;
    const std::uint32_t sent = sendSegment(c, c.sndNxt, length, flags, now);
    if (sent == 0) return false;
    c.sndNxt += sent;
    c.sndMax = seqMax(c.sndMax, c.sndNxt);
    if (!c.timing && !c.timestamps && !c.inRecovery && fresh) {
      c.timing = true;
      c.timedSeq = c.sndNxt;
      c.timedAt = now;
    }
    if (c.rtoAt == instant{}) startRetransmitTimer(c, now);
    if (c.probeAt == instant{}) armTailProbe(c, now);
    return true;
  }
  const bool finDue = c.hostEnded && !c.finSent && (!c.dns || c.dns->lookups == 0);
  if ((open && finDue) || finPhase) {
    if (!sendControl(c, c.sndNxt, flag::fin | flag::ack, now)) return false;
    if (!c.finSent) {
      c.finSent = true;
      c.finSeq = c.sndNxt;
      c.state = c.state == tcpState::established ? tcpState::finWait1 : tcpState::lastAck;
    }
    c.sndNxt += 1;
    c.sndMax = seqMax(c.sndMax, c.sndNxt);
    if (c.rtoAt == instant{}) startRetransmitTimer(c, now);
    armTimer(c);
    return false;  // nothing follows a FIN
  }
  return false;
}

bool tcpStack::retransmitHole(tcpConnection& c, instant now) {
  tcpSeq start = seqMax(c.rexmitNext, c.sndUna);
  while (auto covered = c.sacked.containing(start)) start = covered->right;
  // With SACK, holes below the highest SACKed byte are lost; without, only the first one
  // (NewReno retransmits at snd.una once per partial ACK).
  const tcpSeq limit = c.sack && c.sacked.highest() ? *c.sacked.highest() : c.sndUna + 1;
  if (start >= limit || start >= c.sndMax) return false;
  if (c.finSent && start == c.finSeq) {
    if (!sendControl(c, start, flag::fin | flag::ack, now)) return false;
    c.rexmitNext = start + 1;
    ++counters_.tcpSegmentsRetransmitted;
    return true;
  }
  auto next = c.sacked.firstFrom(start);
  tcpSeq holeEnd = next ? next->left : c.sndMax;
  if (c.finSent && holeEnd > c.finSeq) holeEnd = c.finSeq;
  const std::uint32_t length = std::min<std::uint32_t>(c.mss, seqDistance(start, holeEnd));
  if (length == 0) return false;
  const std::uint32_t sent = sendSegment(c, start, length, flag::ack, now);
  if (sent == 0) return false;
  c.rexmitNext = start + sent;
  c.lastRexmitAt = now;
  ++counters_.tcpSegmentsRetransmitted;
  return true;
}

void tcpStack::fillOptions(const tcpConnection& c, wire::tcpOptions& options, bool withSack,
                           instant now) const {
  if (c.timestamps) options.timestamp = wire::tcpTimestamp{tcpTimestampClock(now), c.tsRecent};
  if (!withSack || !c.sack || c.outOfOrder.empty()) return;
  // RFC 2018 section 4: the block with the latest segment first, then the others.
  const std::size_t most = c.timestamps ? 3 : 4;
  const auto& ranges = c.outOfOrder.ranges();
  auto first = std::find_if(ranges.begin(), ranges.end(), [&](const seqRange& r) {
    return r.left <= c.lastOutOfOrder && c.lastOutOfOrder < r.right;
  });
  auto put = [&](const seqRange& r) {
    options.sack[options.sackCount++] = {r.left.value(), r.right.value()};
  };
  if (first != ranges.end()) put(*first);
  for (auto it = ranges.begin(); it != ranges.end() && options.sackCount < most; ++it) {
    if (it != first) put(*it);
  }
}

std::uint16_t tcpStack::windowField(tcpConnection& c) {
  const auto room = static_cast<std::uint32_t>(c.rcvBuffer.room());
  std::uint32_t field = std::min<std::uint32_t>(room >> c.rcvShift, 0xFFFF);
  tcpSeq right = c.rcvNxt + (field << c.rcvShift);
  if (right < c.rcvAdvertised) {
    // Never take back a window once offered (RFC 9293 section 3.8.6.2.2).
    field = std::min<std::uint32_t>(seqDistance(c.rcvNxt, c.rcvAdvertised) >> c.rcvShift, 0xFFFF);
    right = c.rcvAdvertised;
  }
  c.rcvAdvertised = seqMax(c.rcvAdvertised, right);
  return static_cast<std::uint16_t>(field);
}

std::optional<std::uint32_t> tcpStack::transmit(tcpConnection& c, tcpSeq seq,
                                                std::uint32_t length, std::uint8_t flags,
                                                instant now) {
  wire::tcpRepr header = replyHeader(c.key);
  header.sequence = seq.value();
  header.acknowledgment = c.rcvNxt.value();
  header.flags = flags;
  header.window = windowField(c);
  fillOptions(c, header.options, true, now);
  length = std::min<std::uint32_t>(length, segmentRoom - header.headerLength());
  auto [first, second] = c.sndBuffer.peek(seqDistance(c.sndUna, seq), length);
  if (!links_.sendTcpSegment(c.key, header, first, second, now)) {
    ++counters_.tcpNotQueued;
    return std::nullopt;
  }
  ++counters_.tcpSegmentsSent;
  c.lastAckSent = c.rcvNxt;
  c.ackNow = false;
  c.windowUpdate = false;
  c.segmentsUnacked = 0;
  c.delayedAckAt = {};
  return static_cast<std::uint32_t>(first.size() + second.size());
}

std::uint32_t tcpStack::sendSegment(tcpConnection& c, tcpSeq seq, std::uint32_t length,
                                    std::uint8_t flags, instant now) {
  return transmit(c, seq, length, flags, now).value_or(0);
}

bool tcpStack::sendControl(tcpConnection& c, tcpSeq seq, std::uint8_t flags, instant now) {
  return transmit(c, seq, 0, flags, now).has_value();
}

void tcpStack::sendAck(tcpConnection& c, instant now) {
  sendControl(c, c.sndNxt, flag::ack, now);
}

void tcpStack::sendSynAck(tcpConnection& c, instant now) {
  wire::tcpRepr header = replyHeader(c.key);
  header.sequence = c.iss.value();
  header.acknowledgment = c.rcvNxt.value();
  header.flags = flag::syn | flag::ack;
  // The window of a SYN is never scaled (RFC 7323 section 2.2).
  header.window = static_cast<std::uint16_t>(std::min<std::size_t>(c.rcvBuffer.room(), 0xFFFF));
  c.rcvAdvertised = seqMax(c.rcvAdvertised, c.rcvNxt + header.window);
  header.options.mss = linkMss;
  if (c.rcvShift != 0) header.options.windowScale = c.rcvShift;
  header.options.sackPermitted = c.sack;
  if (c.timestamps) header.options.timestamp = wire::tcpTimestamp{tcpTimestampClock(now), c.tsRecent};
  if (links_.sendTcpSegment(c.key, header, {}, {}, now)) {
    ++counters_.tcpSegmentsSent;
  } else {
    ++counters_.tcpNotQueued;
  }
  c.lastAckSent = c.rcvNxt;
  c.sndNxt = c.iss + 1;
  c.sndMax = seqMax(c.sndMax, c.sndNxt);
}

void tcpStack::sendReset(tcpConnection& c, instant now) {
  wire::tcpRepr header = replyHeader(c.key);
  // After a time-out snd.nxt went back; the guest may expect anything up to snd.max, and an
  // inexact reset only earns a challenge ACK, which the connection's absence then resets.
  header.sequence = c.sndMax.value();
  header.acknowledgment = c.rcvNxt.value();
  header.flags = flag::rst | flag::ack;
  links_.sendTcpSegment(c.key, header, {}, {}, now);
}

void tcpStack::grantCredit(tcpConnection& c) {
  const bool sending = c.state == tcpState::established || c.state == tcpState::closeWait;
  if (c.dns || c.hostClosed || c.hostEnded || !sending) return;
  // The host is read only as far as the guest's window reaches and the buffer holds.
  const std::size_t limit = std::min<std::size_t>(
      c.sndBuffer.capacity(), std::max<std::size_t>(c.sndWnd, c.mss));
  const std::size_t held = c.sndBuffer.size() + c.granted;
  if (held >= limit) return;
  const std::size_t want = limit - held;
  // Credit goes out in useful amounts, not a segment at a time.
  if (held > 0 && want < std::min<std::size_t>(limit / 4, 16 * 1024)) return;
  c.granted += want;
  host_.tcpGrant(c.id, want);
}

void tcpStack::deliverToHost(tcpConnection& c, instant now) {
  if (c.dns) {
    takeDnsBytes(c, now);
    if (c.finReceived) maybeEndDns(c);
  } else if (!c.hostClosed) {
    c.pushSeen = false;
    c.deliverAt = {};
    while (c.rcvBuffer.size() > 0 && !c.hostBlocked) {
      auto [first, second] = c.rcvBuffer.peek(0, c.rcvBuffer.size());
      const std::size_t sent = host_.tcpSend(c.id, first);
      c.rcvBuffer.consume(sent);
      if (sent < first.size()) c.hostBlocked = true;
    }
    if (c.rcvBuffer.size() == 0 && c.finReceived && !c.hostShutdown) {
      c.hostShutdown = true;
      host_.tcpShutdownSend(c.id);
    }
    // Both directions had ended while the socket still held back the guest's last bytes.
    if (c.hostShutdown && c.state == tcpState::timeWait) {
      c.hostClosed = true;
      host_.tcpClose(c.id);
    }
  }
  if (c.rcvBuffer.size() == 0 && c.outOfOrder.empty()) c.rcvBuffer.release();
}

}  // namespace tamrinet::usernet::stack
