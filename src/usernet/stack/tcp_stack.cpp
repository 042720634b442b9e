// The connection table of the gateway's TCP and the events of the host sockets.
//
// Lifecycle of an entry: created by the guest's SYN (connecting; the host connects) ->
// synReceived when the host connection stands (SYN-ACK sent) -> established by the guest's ACK;
// or created by the host with its socket already connected (synSent, our SYN sent) ->
// established by the guest's SYN-ACK. Then the two directions end on their own (FIN passed on each way) -> removed from lastAck when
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

tcpConnection& tcpStack::addConnection(const tcpFlowKey& key) {
  do {
    ++lastId_;
  } while (lastId_ == 0 || connections_.count(tcpConnectionId(lastId_)) != 0);
  const tcpConnectionId id(lastId_);
  auto owned = std::make_unique<tcpConnection>(id, key, &rings_);
  tcpConnection& c = *owned;
  connections_.emplace(id, std::move(owned));
  byKey_.emplace(key, id);
  return c;
}

void tcpStack::agreeOptions(tcpConnection& c, const wire::tcpOptions& options,
                            std::uint16_t window) {
  c.timestamps = options.timestamp.has_value();
  if (c.timestamps) c.tsRecent = options.timestamp->value;
  c.sack = options.sackPermitted;
  // Both scale or neither (RFC 7323 section 2.2); our shift is offered in every SYN we send.
  if (options.windowScale) {
    c.sndShift = *options.windowScale;
    c.rcvShift = tcpConnection::windowShift;
  } else {
    c.sndShift = 0;
    c.rcvShift = 0;
  }
  const std::uint16_t mss = std::clamp<std::uint16_t>(options.mss.value_or(tcpDefaultMss),
                                                      tcpMinimumMss, linkMss);
  c.mss = c.timestamps ? mss - tcpTimestampOptionLength : mss;
  c.sndWnd = window;  // never scaled in a SYN (RFC 7323 section 2.2)
  c.maxSndWnd = c.sndWnd;
}

const tcpConnection* tcpStack::find(const tcpFlowKey& key) const {
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return nullptr;
  return connections_.at(it->second).get();
}

void tcpStack::remove(tcpConnection& c, bool abortHost) {
  if (c.state == tcpState::connecting) --connecting_;
  if (c.state == tcpState::synSent) --opening_;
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

void tcpStack::abort(tcpConnectionId id, instant now) {
  tcpConnection* c = lookup(id);
  if (!c) return;
  if (c->state == tcpState::connecting) {
    // The guest's SYN still waits: it is answered as a refused host connection would be.
    onConnectFailed(id, tcpConnectFailure::refused, {}, now);
    return;
  }
  if (c->state == tcpState::synSent) {
    // RFC 9293 section 3.10.7.3: a reset the guest takes in SYN-RECEIVED, whatever it answered.
    wire::tcpRepr reset = replyHeader(c->key);
    reset.sequence = c->sndNxt.value();
    reset.flags = wire::tcpFlag::rst;
    links_.sendTcpSegment(c->key, reset, {}, {}, now);
  } else if (c->state != tcpState::timeWait) {
    sendReset(*c, now);
  }
  remove(*c, true);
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
  opening_ = 0;
}

void tcpStack::markDirty(tcpConnection& c) {
  if (c.dirty) return;
  c.dirty = true;
  dirty_.push_back(c.id);
}

}  // namespace tamrinet::usernet::stack
