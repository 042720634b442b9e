// Loss recovery and congestion control of data we send: NewReno fast retransmit and recovery
// (RFC 5681, RFC 6582) entered on three duplicate ACKs or on what the SACK scoreboard shows
// (RFC 6675), and the congestion window's growth on new ACKs (slow start with RFC 3465's byte
// counting, then congestion avoidance). The retransmissions themselves go out at the flush
// point (retransmitHole in tcp_output.cpp).
#include <algorithm>

#include "usernet/stack/tcp_stack.hpp"

namespace tamrinet::usernet::stack {

bool tcpStack::sackShowsLoss(const tcpConnection& c) const {
  // RFC 6675 IsLost: SACKed data three segments past snd.una; after a tail-loss probe the
  // probe's SACK alone is enough (RFC 8985 section 7.4).
  if (!c.sack || c.sacked.empty()) return false;
  return c.probeSent || c.sacked.totalLength() >= 3u * c.mss;
}

void tcpStack::enterRecovery(tcpConnection& c, instant now) {
  ++counters_.tcpFastRetransmits;
  c.inRecovery = true;
  c.recover = c.sndMax;
  c.ssthresh = std::max<std::uint32_t>(c.flight() / 2, 2 * c.mss);
  c.cwnd = c.ssthresh + 3 * c.mss;
  c.rexmitNext = c.sndUna;
  c.rexmitAllowance = 1;
  c.lastRexmitAt = now;
  c.probeAt = {};
  c.timing = false;  // Karn: no sample from a retransmitted range
  markDirty(c);
}

void tcpStack::restartRecoveryPass(tcpConnection& c, instant now) {
  // Every hole was sent again, yet holes remain long after: those retransmissions were lost
  // too (RFC 8985's idea, on a coarse clock). Start over from snd.una rather than wait for
  // the retransmission timer.
  const bool holesLeft = c.sacked.highest() && *c.sacked.highest() > c.sndUna;
  if (!holesLeft || !(c.rexmitNext >= *c.sacked.highest())) return;
  if (now - c.lastRexmitAt < probeTimeout(c)) return;
  c.rexmitNext = c.sndUna;
  c.lastRexmitAt = now;
  ++c.rexmitAllowance;
  markDirty(c);
}

void tcpStack::updateCongestionWindow(tcpConnection& c, tcpSeq ack, std::uint32_t acked, instant now) {
  if (c.inRecovery) {
    if (ack >= c.recover) {
      c.inRecovery = false;  // RFC 6582 section 3.2 step 3: full acknowledgment
      c.cwnd = std::max<std::uint32_t>(c.ssthresh, c.mss);
    } else {
      // A partial ACK: the next hole is lost too. Deflate by what was acknowledged.
      c.cwnd = c.cwnd > acked ? c.cwnd - acked + c.mss : c.mss;
      if (c.rexmitNext < c.sndUna) c.rexmitNext = c.sndUna;
      ++c.rexmitAllowance;
      restartRecoveryPass(c, now);
    }
  } else {
    c.dupAcks = 0;
    if (c.cwnd < c.ssthresh) {
      c.cwnd += std::min<std::uint32_t>(acked, 2 * c.mss);  // RFC 3465, L = 2
    } else {
      c.cwnd += std::max<std::uint32_t>(1, c.mss * c.mss / std::max<std::uint32_t>(c.cwnd, 1));
    }
    c.cwnd = std::min<std::uint32_t>(c.cwnd, 4 * tcpConnection::bufferSize);
  }
}

void tcpStack::onDuplicateAck(tcpConnection& c, instant now) {
  ++counters_.tcpDuplicateAcks;
  ++c.dupAcks;
  if (c.inRecovery) {
    c.cwnd += c.mss;  // RFC 5681 section 3.2 step 4: each further duplicate left the network
    ++c.rexmitAllowance;
    restartRecoveryPass(c, now);
    markDirty(c);
    return;
  }
  // Three duplicates (RFC 5681), or what the SACK scoreboard says.
  if (c.dupAcks >= 3 || sackShowsLoss(c)) enterRecovery(c, now);
}

}  // namespace tamrinet::usernet::stack
