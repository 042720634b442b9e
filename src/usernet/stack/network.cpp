// virtualNetwork: the switch in front of the gateway, the timers, and the frame buffer toward the
// guest. Protocol handling lives in the network_<protocol>.cpp files.
#include "usernet/stack/network.hpp"

#include <algorithm>

#include "usernet/stack/network_impl.hpp"

namespace tamrinet::usernet::stack {

virtualNetwork::virtualNetwork(networkHost& host, networkOptions options)
    : impl_(std::make_unique<impl>(host, options)) {}
virtualNetwork::~virtualNetwork() = default;

void virtualNetwork::onGuestFrame(std::span<const std::uint8_t> frame, instant now) {
  impl_->onGuestFrame(frame, now);
}
void virtualNetwork::onUdpFromHost(udpFlowId id, std::span<const std::uint8_t> payload,
                                   instant now) {
  impl_->onUdpFromHost(id, payload, now);
}
void virtualNetwork::onUdpFlowFailed(udpFlowId id) { impl_->onUdpFlowFailed(id); }
void virtualNetwork::onTcpConnected(tcpConnectionId id, instant now) {
  impl_->onTcpConnected(id, now);
}
void virtualNetwork::onTcpConnectFailed(tcpConnectionId id, tcpConnectFailure failure,
                                        std::string_view cause, instant now) {
  impl_->onTcpConnectFailed(id, failure, cause, now);
}
void virtualNetwork::onTcpFromHost(tcpConnectionId id, std::span<const std::uint8_t> data,
                                   instant now) {
  impl_->onTcpFromHost(id, data, now);
}
void virtualNetwork::onTcpHostEnded(tcpConnectionId id, instant now) {
  impl_->onTcpHostEnded(id, now);
}
void virtualNetwork::onTcpHostFailed(tcpConnectionId id, instant now) {
  impl_->onTcpHostFailed(id, now);
}
void virtualNetwork::onTcpWritable(tcpConnectionId id, instant now) {
  impl_->onTcpWritable(id, now);
}
void virtualNetwork::poll(instant now) { impl_->poll(now); }
void virtualNetwork::onResolved(lookupId id, const dnsLookupResult& result, instant now) {
  impl_->onResolved(id, result, now);
}
void virtualNetwork::onTimer(instant now) { impl_->onTimer(now); }
std::optional<instant> virtualNetwork::nextDeadline() const { return impl_->nextDeadline(); }
void virtualNetwork::onGuestDisconnected() { impl_->onGuestDisconnected(); }
std::optional<common::ipv4Address> virtualNetwork::guestAddress() const {
  return impl_->guestAddress();
}
std::optional<tcpConnectionId> virtualNetwork::openTcpToGuest(common::ipv4Address guest,
                                                              std::uint16_t port, instant now) {
  return impl_->openTcpToGuest(guest, port, now);
}
std::optional<udpFlowId> virtualNetwork::openUdpToGuest(common::ipv4Address guest,
                                                        std::uint16_t port, instant now) {
  return impl_->openUdpToGuest(guest, port, now);
}
void virtualNetwork::abortTcp(tcpConnectionId id, instant now) { impl_->abortTcp(id, now); }
void virtualNetwork::closeUdpFlow(udpFlowId id) { impl_->closeUdpFlow(id); }
void virtualNetwork::setHostServicePorts(std::span<const std::uint16_t> ports) {
  impl_->setHostServicePorts(ports);
}
const networkCounters& virtualNetwork::counters() const { return impl_->counters; }
std::size_t virtualNetwork::tcpConnections() const { return impl_->tcpConnections(); }

void virtualNetwork::impl::onGuestFrame(std::span<const std::uint8_t> bytes, instant now) {
  ++counters.framesFromGuest;
  auto frame = wire::ethernetFrame::check(bytes);
  if (!frame) {
    ++counters.ethernetTruncated;
    return;
  }
  switch (switch_.fromGuest(frame->destination(), frame->source())) {
    case switchVerdict::drop:
      ++counters.ethernetUnknownDestination;
      return;
    case switchVerdict::backToGuest:
      // The guest's link has the same 1500-byte MTU as the gateway's.
      if (bytes.size() > maximumFrame) {
        ++counters.ethernetOversizeEcho;
        return;
      }
      echoToGuest(bytes);
      return;
    case switchVerdict::toGateway:
      break;
  }
  switch (frame->etherType()) {
    case wire::etherType::ipv4:
      onIpv4(frame->payload(), now);
      break;
    case wire::etherType::arp:
      onArp(*frame, now);
      break;
    default:
      ++counters.ethernetUnknownType;
      break;
  }
}

// Due keys are taken one at a time, so work that cancels or re-arms other keys (a connection
// that ends) is seen by the next pop. Work re-arms only for later than now, so the loop ends.
void virtualNetwork::impl::onTimer(instant now) {
  while (auto key = timers_.popDue(now)) {
    switch (key->kind) {
      case timerKind::arp: {
        auto arp = arp_.onTimer(now);
        counters.arpQueueDropped += arp.dropped;
        for (auto address : arp.askAgain) sendArpRequest(address);
        break;
      }
      case timerKind::reassembly:
        counters.datagramsTimedOut += reassembler_.onTimer(now);
        break;
      case timerKind::udpFlows:
        for (udpFlowId id : udpFlows_.expire(now)) {
          ++counters.udpFlowsIdleClosed;
          host_.udpClose(id);
        }
        break;
      case timerKind::dnsLookups:
        counters.dnsLookupsTimedOut += dnsLookups_.expire(now, [&](const auto& lookup) {
          if (lookup.target.tcp) tcp_.onDnsLookupLost(*lookup.target.tcp, now);
        });
        break;
      case timerKind::tcp:
        onTcpTimer(tcpConnectionId(key->id), now);
        continue;
    }
    rearm(key->kind);
  }
  tcp_.flush(now);  // what the timers owe the guest leaves now, not at the next input
}

std::optional<instant> virtualNetwork::impl::nextDeadline() const { return timers_.next(); }

// A deadline that moved later keeps the earlier entry armed: it fires once for nothing and
// re-arms then. So traffic that only pushes deadlines back (a UDP flow's datagrams) costs a
// lookup here, not a heap operation.
void virtualNetwork::impl::rearm(timerKind table) {
  std::optional<instant> next;
  switch (table) {
    case timerKind::arp:
      next = arp_.nextDeadline();
      break;
    case timerKind::reassembly:
      next = reassembler_.nextDeadline();
      break;
    case timerKind::udpFlows:
      next = udpFlows_.nextDeadline();
      break;
    case timerKind::dnsLookups:
      next = dnsLookups_.nextDeadline();
      break;
    case timerKind::tcp:
      return;  // each connection arms its own key
  }
  const timerKey key{table, 0};
  if (!next) {
    timers_.cancel(key);
    return;
  }
  auto armed = timers_.armedAt(key);
  if (!armed || *next < *armed) timers_.schedule(key, *next);
}

void virtualNetwork::impl::onGuestDisconnected() {
  switch_.forget();
  tcp_.abortAll();
  // Nothing can reach the guest any more, so nothing is worth asking for.
  counters.arpQueueDropped += arp_.clearWaiting();
  rearm(timerKind::arp);
}

void virtualNetwork::impl::echoToGuest(std::span<const std::uint8_t> bytes) {
  std::span<std::uint8_t> slot = host_.guestFrameSlot();
  if (slot.size() < bytes.size()) {
    ++counters.framesGuestQueueFull;
    return;
  }
  std::copy(bytes.begin(), bytes.end(), slot.begin());
  ++counters.framesEchoedToGuest;
  ++counters.framesToGuest;
  host_.sendGuestFrame(bytes.size());
}

std::span<std::uint8_t> virtualNetwork::impl::beginFrame(wire::macAddress destination,
                                                         std::uint16_t etherType) {
  slot_ = host_.guestFrameSlot();
  slotLent_ = slot_.size() >= maximumFrame;
  // Without a slot the frame is still built (callers need room) and dropped in sendFrame.
  if (!slotLent_) slot_ = scratch_;
  wire::ethernetRepr{destination, gatewayMAC, etherType}.emit(slot_);
  return slot_.subspan(wire::ethernetHeaderLength, linkMtu);
}

bool virtualNetwork::impl::sendFrame(std::size_t payloadLength) {
  std::size_t length = wire::ethernetHeaderLength + payloadLength;
  if (length < wire::ethernetMinimumFrame) {
    std::fill(slot_.begin() + length, slot_.begin() + wire::ethernetMinimumFrame, 0);
    length = wire::ethernetMinimumFrame;
  }
  auto destination = wire::macAddress::fromBytes(slot_);
  if (!switch_.deliversToGuest(destination)) {
    ++counters.framesUndeliverable;
    return false;
  }
  if (!slotLent_) {
    ++counters.framesGuestQueueFull;
    return false;
  }
  ++counters.framesToGuest;
  slotLent_ = false;
  host_.sendGuestFrame(length);
  return true;
}

}  // namespace tamrinet::usernet::stack
