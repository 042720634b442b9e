// The timers of a connection: retransmission (RFC 6298), zero-window probe (RFC 9293 section
// 3.8.6.1), delayed ACK, TIME-WAIT, the deadline of the next DNS query, and the guest's answer
// to a SYN of ours. A connection holds
// one entry in the network's timer queue, for its earliest deadline; when a deadline moves
// later (an ACK restarts the retransmission timer) the entry stays and re-arms when it fires.
#include <algorithm>

#include "usernet/stack/tcp_stack.hpp"

namespace tamrinet::usernet::stack {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

// RFC 6298 section 2.4 allows a minimum below one second; 200 ms is what stacks use today.
constexpr microseconds minimumRto = milliseconds(200);
constexpr microseconds maximumRto = seconds(60);
constexpr microseconds clockGranularity = milliseconds(1);
// Retransmissions without an answer before the guest is taken for gone (about 9 minutes of
// back-off from 200 ms, as RFC 1122's R2 suggests for an established connection).
constexpr int maximumBackoffs = 12;
constexpr int maximumSynAckRetries = 5;
// A virtual link holds no segment for long, so TIME-WAIT only has to catch the guest's
// retransmitted FIN.
constexpr seconds timeWaitDuration{4};
// RFC 8985 section 7.2: PTO = 2 SRTT, plus the guest's worst delayed ACK when only one segment
// is out; a floor keeps a sub-millisecond SRTT from probing on every hiccup.
constexpr microseconds minimumProbeTimeout = milliseconds(10);
constexpr microseconds worstDelayedAck = milliseconds(200);

}  // namespace

void tcpStack::armTimer(tcpConnection& c) {
  instant next{};
  auto consider = [&](instant at) {
    if (at != instant{} && (next == instant{} || at < next)) next = at;
  };
  consider(c.rtoAt);
  consider(c.persistAt);
  consider(c.delayedAckAt);
  consider(c.timeWaitAt);
  consider(c.probeAt);
  consider(c.deliverAt);
  consider(c.openDeadline);
  if (c.dns && !c.dns->full) consider(c.dns->deadline);
  const timerKey key{timerKind::tcp, c.id.value};
  if (next == instant{}) return;  // a stale entry fires and finds nothing due
  auto armed = timers_.armedAt(key);
  if (!armed || next < *armed) timers_.schedule(key, next);
}

void tcpStack::startRetransmitTimer(tcpConnection& c, instant now) {
  c.rtoAt = now + c.rto;
  armTimer(c);
}

void tcpStack::takeRttSample(tcpConnection& c, microseconds sample) {
  // RFC 6298 section 2.2 and 2.3, alpha 1/8, beta 1/4.
  if (!c.rttMeasured) {
    c.srtt = sample;
    c.rttvar = sample / 2;
    c.rttMeasured = true;
  } else {
    const microseconds delta = c.srtt > sample ? c.srtt - sample : sample - c.srtt;
    c.rttvar = (3 * c.rttvar + delta) / 4;
    c.srtt = (7 * c.srtt + sample) / 8;
  }
  c.rto = std::clamp(c.srtt + std::max(clockGranularity, 4 * c.rttvar), minimumRto, maximumRto);
}

void tcpStack::onTimer(tcpConnectionId id, instant now) {
  tcpConnection* found = lookup(id);
  if (!found) return;
  tcpConnection& c = *found;
  if (c.openDeadline != instant{} && c.openDeadline <= now) {
    ++counters_.tcpOpensUnanswered;
    remove(c, true);
    return;
  }
  if (c.timeWaitAt != instant{} && c.timeWaitAt <= now) {
    if (c.dns || c.hostClosed) {
      remove(c, false);
      return;
    }
    c.timeWaitAt = now + timeWaitDuration;  // the guest's last bytes still wait for the host
  }
  if (c.rtoAt != instant{} && c.rtoAt <= now) {
    c.rtoAt = {};
    onRetransmitTimeout(c, now);
    if (!lookup(id)) return;
  }
  if (c.probeAt != instant{} && c.probeAt <= now) {
    c.probeAt = {};
    onTailProbe(c, now);
  }
  if (c.persistAt != instant{} && c.persistAt <= now) {
    c.persistAt = {};
    onPersistTimeout(c, now);
  }
  if (c.deliverAt != instant{} && c.deliverAt <= now) {
    c.deliverAt = {};
    c.pushSeen = true;  // the flush writes what is held
    markDirty(c);
  }
  if (c.delayedAckAt != instant{} && c.delayedAckAt <= now) {
    c.delayedAckAt = {};
    c.ackNow = true;
    markDirty(c);
  }
  if (c.dns && !c.dns->full && c.dns->deadline <= now) {
    c.dns->full = true;  // silent for too long: no further query is taken
    ++counters_.dnsTcpIdleClosed;
    maybeEndDns(c);
  }
  armTimer(c);
}

void tcpStack::onRetransmitTimeout(tcpConnection& c, instant now) {
  if (c.state == tcpState::synSent) {
    ++c.backoffs;  // openDeadline bounds how often
    c.timing = false;
    c.rto = std::min(c.rto * 2, maximumRto);
    sendSyn(c, now);
    startRetransmitTimer(c, now);
    return;
  }
  if (c.state == tcpState::synReceived) {
    if (++c.backoffs > maximumSynAckRetries) {
      ++counters_.tcpGaveUp;
      remove(c, true);
      return;
    }
    c.rto = std::min(c.rto * 2, maximumRto);
    sendSynAck(c, now);
    startRetransmitTimer(c, now);
    return;
  }
  if (c.flight() == 0) return;
  if (++c.backoffs > maximumBackoffs) {
    ++counters_.tcpGaveUp;
    sendReset(c, now);
    remove(c, true);
    return;
  }
  ++counters_.tcpRetransmitTimeouts;
  // RFC 5681 section 3.1 equation 4, then go back to snd.una; RFC 2018 section 8: the guest
  // may have dropped what it SACKed, so the scoreboard is cleared.
  c.ssthresh = std::max<std::uint32_t>(c.flight() / 2, 2u * c.mss);
  c.cwnd = c.mss;
  c.inRecovery = false;
  c.dupAcks = 0;
  c.sacked.clear();
  c.sndNxt = c.sndUna;
  c.timing = false;
  c.probeAt = {};
  c.rto = std::min(c.rto * 2, maximumRto);  // RFC 6298 section 5.5
  startRetransmitTimer(c, now);
  markDirty(c);
}

std::chrono::microseconds tcpStack::probeTimeout(const tcpConnection& c) const {
  microseconds pto = std::max(2 * c.srtt, minimumProbeTimeout);
  if (c.flight() <= c.mss) pto += worstDelayedAck;
  return pto;
}

void tcpStack::armTailProbe(tcpConnection& c, instant now) {
  c.probeAt = {};
  // Not after a time-out: the back-off owns the retransmissions until new data is acknowledged.
  if (!c.rttMeasured || c.inRecovery || c.probeSent || c.backoffs > 0 || c.flight() == 0) return;
  const instant at = now + probeTimeout(c);
  if (c.rtoAt != instant{} && at >= c.rtoAt) return;  // the time-out comes first anyway
  c.probeAt = at;
  armTimer(c);
}

void tcpStack::onTailProbe(tcpConnection& c, instant now) {
  if (c.flight() == 0 || c.inRecovery || c.probeSent) return;
  if (c.state != tcpState::established && c.state != tcpState::closeWait &&
      c.state != tcpState::finWait1 && c.state != tcpState::lastAck) {
    return;
  }
  // RFC 8985 section 7.3: new data if the windows allow, else the last segment again; the
  // guest's answer (a SACK for it) starts fast recovery instead of a time-out.
  ++counters_.tcpTailLossProbes;
  c.probeSent = true;
  if (sendNewData(c, now)) return;
  if (c.finSent && c.sndMax == c.finSeq + 1 && seqDistance(c.sndUna, c.finSeq) == 0) {
    sendControl(c, c.finSeq, wire::tcpFlag::fin | wire::tcpFlag::ack, now);
    return;
  }
  const tcpSeq end = c.finSent ? c.finSeq : c.sndMax;
  const std::uint32_t length = std::min<std::uint32_t>(c.mss, seqDistance(c.sndUna, end));
  if (length > 0) sendSegment(c, end - length, length, wire::tcpFlag::ack, now);
}

void tcpStack::onPersistTimeout(tcpConnection& c, instant now) {
  if (c.unsent() == 0 || c.flight() != 0) return;
  if (c.sndWnd != 0) {
    // Silly-window avoidance held back a window smaller than a segment: the override time-out
    // of RFC 9293 section 3.8.6.2.1 sends what it takes.
    const std::uint32_t length = std::min({c.sndWnd, c.unsent(), std::uint32_t{c.mss}});
    const std::uint32_t sent =
        sendSegment(c, c.sndNxt, length, wire::tcpFlag::ack | wire::tcpFlag::psh, now);
    c.sndNxt += sent;
    c.sndMax = seqMax(c.sndMax, c.sndNxt);
    if (sent > 0) {
      startRetransmitTimer(c, now);
    } else {
      c.persistAt = now + c.persistInterval;  // the guest's queue was full: try again
    }
    return;
  }
  // A probe one byte back in sequence space makes the guest answer with its window, without
  // data it would have to drop.
  ++counters_.tcpZeroWindowProbes;
  sendControl(c, c.sndUna - 1, wire::tcpFlag::ack, now);
  c.persistInterval = std::min(c.persistInterval * 2, maximumRto);
  c.persistAt = now + c.persistInterval;
}

void tcpStack::enterTimeWait(tcpConnection& c, instant now) {
  c.state = tcpState::timeWait;
  c.rtoAt = {};
  c.persistAt = {};
  c.timeWaitAt = now + timeWaitDuration;
  // Both directions ended: the host socket has nothing left to do once the guest's bytes and
  // FIN are passed on (deliverToHost closes it when a slow socket takes the last bytes).
  if (!c.dns && !c.hostClosed && c.rcvBuffer.size() == 0) {
    if (!c.hostShutdown) {
      c.hostShutdown = true;
      host_.tcpShutdownSend(c.id);
    }
    c.hostClosed = true;
    host_.tcpClose(c.id);
  }
  c.sndBuffer.release();
  if (c.rcvBuffer.size() == 0) c.rcvBuffer.release();
  c.outOfOrder.clear();
  c.sacked.clear();
  armTimer(c);
}

}  // namespace tamrinet::usernet::stack
