// The connection table of the gateway's TCP and the events of the host sockets.
//
// Lifecycle of an entry: created by the guest's SYN (connecting; the host connects) ->
// synReceived when the host connection stands (SYN-ACK sent) -> established by the guest's ACK
// -> the two directions end on their own (FIN passed on each way) -> removed from lastAck when
// our FIN is acknowledged, or after timeWait (which also waits for a slow host socket to take
// the guest's last bytes); or at once by a reset from either side, a failed host connect, or a
// guest that stops answering. Removal closes or aborts the host socket once.
#include "usernet/stack/tcp_stack.hpp"

#include <algorithm>

#include "usernet/stack/network_settings.hpp"

namespace tamrinet::usernet::stack {

tcpStack::tcpStack(networkHost& host, tcpLinks& links, timerQueue& timers,
                   networkCounters& counters)
    : host_(host), links_(links), timers_(timers), counters_(counters) {}

tcpStack::~tcpStack() = default;

tcpConnection* tcpStack::lookup(tcpConnectionId id) {
  auto it = connections_.find(id);
  return it == connections_.end() ? nullptr : it->second.get();
}

const tcpConnection* tcpStack::find(const tcpFlowKey& key) const {
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return nullptr;
  return connections_.at(it->second).get();
}

void tcpStack::remove(tcpConnection& c, bool abortHost) {
  if (c.state == tcpState::connecting) --connecting_;
  if (!c.dns && !c.hostClosed) {
    if (abortHost) {
      host_.tcpAbort(c.id);
    } else {
      host_.tcpClose(c.id);
    }
  }
  if (abortHost) {
    ++counters_.tcpConnectionsAborted;
  } else {
    ++counters_.tcpConnectionsClosed;
  }
  timers_.cancel({timerKind::tcp, c.id.value});
  byKey_.erase(c.key);
  connections_.erase(c.id);  // c is gone
}

void tcpStack::establish(tcpConnection& c, instant now) {
  c.state = tcpState::established;
  ++counters_.tcpConnectionsOpened;
  if (c.dns) {
    c.dns->deadline = now + std::chrono::seconds(2);  // the first query's deadline
    armTimer(c);
  }
  grantCredit(c);
}

void tcpStack::onConnected(tcpConnectionId id, instant now) {
  tcpConnection* c = lookup(id);
  if (!c || c->state != tcpState::connecting) {
    ++counters_.tcpHostEventUnknown;
    return;
  }
  --connecting_;
  c->state = tcpState::synReceived;
  sendSynAck(*c, now);
  startRetransmitTimer(*c, now);
  armTimer(*c);
}

void tcpStack::onConnectFailed(tcpConnectionId id, tcpConnectFailure failure,
                               std::string_view cause, instant now) {
  tcpConnection* c = lookup(id);
  if (!c || c->state != tcpState::connecting) {
    ++counters_.tcpHostEventUnknown;
    return;
  }
  if (failure == tcpConnectFailure::refused) {
    ++counters_.tcpConnectsRefused;
  } else {
    ++counters_.tcpConnectsFailed;
    host_.diagnostic(diagnosticLevel::error,
                     "cannot connect to " + c->key.destinationAddress.toString() + ":" +
                         std::to_string(c->key.destinationPort) + ": " + std::string(cause));
  }
  // The guest's SYN is answered with a reset that acknowledges it (RFC 9293 section 3.10.7.1).
  wire::tcpRepr reset = replyHeader(c->key);
  reset.sequence = 0;
  reset.acknowledgment = c->rcvNxt.value();
  reset.flags = wire::tcpFlag::rst | wire::tcpFlag::ack;
  links_.sendTcpSegment(c->key, reset, {}, {}, now);
  remove(*c, true);
}

void tcpStack::onFromHost(tcpConnectionId id, std::span<const std::uint8_t> data, instant now) {
  tcpConnection* c = lookup(id);
  if (!c || c->hostClosed || c->dns) {
    ++counters_.tcpHostEventUnknown;
    return;
  }
  std::size_t take = std::min(data.size(), c->granted);
  if (take < data.size()) ++counters_.tcpHostOverGrant;
  c->granted -= take;
  c->sndBuffer.append(data.first(take));
  markDirty(*c);
}

void tcpStack::onHostEnded(tcpConnectionId id, instant now) {
  tcpConnection* c = lookup(id);
  if (!c || c->hostClosed || c->dns) {
    ++counters_.tcpHostEventUnknown;
    return;
  }
  c->hostEnded = true;
  c->granted = 0;
  markDirty(*c);
}

void tcpStack::onHostFailed(tcpConnectionId id, instant now) {
  tcpConnection* c = lookup(id);
  if (!c || c->hostClosed || c->dns) {
    ++counters_.tcpHostEventUnknown;
    return;
  }
  sendReset(*c, now);
  remove(*c, true);
}

void tcpStack::onWritable(tcpConnectionId id, instant now) {
  tcpConnection* c = lookup(id);
  if (!c || c->hostClosed || c->dns) {
    ++counters_.tcpHostEventUnknown;
    return;
  }
  c->hostBlocked = false;
  deliverToHost(*c, now);
  // The window had closed on a slow socket; two segments or more fit again: worth telling the
  // guest at once (receiver silly-window avoidance, RFC 9293 section 3.8.6.2.2).
  const std::uint32_t offered = seqDistance(c->rcvNxt, c->rcvAdvertised);
  if (c->rcvBuffer.room() >= offered + 2u * c->mss) c->windowUpdate = true;
  markDirty(*c);
}

void tcpStack::abortAll() {
  for (auto& [id, c] : connections_) {
    if (!c->dns && !c->hostClosed) host_.tcpAbort(id);
    timers_.cancel({timerKind::tcp, id.value});
  }
  counters_.tcpConnectionsAborted += connections_.size();
  connections_.clear();
  byKey_.clear();
  dirty_.clear();
  connecting_ = 0;
}

void tcpStack::markDirty(tcpConnection& c) {
  if (c.dirty) return;
  c.dirty = true;
  dirty_.push_back(c.id);
}

}  // namespace tamrinet::usernet::stack
