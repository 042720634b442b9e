// virtualNetwork: the switch in front of the gateway, the timers, and the frame buffer toward the
// guest. Protocol handling lives in the network_<protocol>.cpp files.
#include "usernet/stack/network.hpp"

#include <algorithm>

#include "usernet/stack/network_impl.hpp"

namespace tamrinet::usernet::stack {
namespace {

std::optional<instant> earlier(std::optional<instant> a, std::optional<instant> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

virtualNetwork::virtualNetwork(networkHost& host) : impl_(std::make_unique<impl>(host)) {}
virtualNetwork::~virtualNetwork() = default;

void virtualNetwork::onGuestFrame(std::span<const std::uint8_t> frame, instant now) {
  impl_->onGuestFrame(frame, now);
}
void virtualNetwork::onUdpFromHost(flowId id, std::span<const std::uint8_t> payload,
                                   instant now) {
  impl_->onUdpFromHost(id, payload, now);
}
void virtualNetwork::onUdpFlowFailed(flowId id) { impl_->onUdpFlowFailed(id); }
void virtualNetwork::onResolved(lookupId id, const dnsLookupResult& result, instant now) {
  impl_->onResolved(id, result, now);
}
void virtualNetwork::onTimer(instant now) { impl_->onTimer(now); }
std::optional<instant> virtualNetwork::nextDeadline() const { return impl_->nextDeadline(); }
void virtualNetwork::onGuestDisconnected() { impl_->onGuestDisconnected(); }
const networkCounters& virtualNetwork::counters() const { return impl_->counters; }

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
      ++counters.framesEchoedToGuest;
      ++counters.framesToGuest;
      host_.sendToGuest(bytes);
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

void virtualNetwork::impl::onTimer(instant now) {
  counters.datagramsTimedOut += reassembler_.onTimer(now);
  auto arp = arp_.onTimer(now);
  counters.arpQueueDropped += arp.dropped;
  for (auto address : arp.askAgain) sendArpRequest(address);
  for (flowId id : udpFlows_.expire(now)) {
    ++counters.udpFlowsIdleClosed;
    host_.udpClose(id);
  }
  counters.dnsLookupsTimedOut += dnsLookups_.expire(now);
}

std::optional<instant> virtualNetwork::impl::nextDeadline() const {
  auto next = earlier(reassembler_.nextDeadline(), arp_.nextDeadline());
  next = earlier(next, udpFlows_.nextDeadline());
  return earlier(next, dnsLookups_.nextDeadline());
}

void virtualNetwork::impl::onGuestDisconnected() {
  switch_.forget();
  // Nothing can reach the guest any more, so nothing is worth asking for.
  counters.arpQueueDropped += arp_.clearWaiting();
}

std::span<std::uint8_t> virtualNetwork::impl::beginFrame(wire::macAddress destination,
                                                         std::uint16_t etherType) {
  wire::ethernetRepr{destination, gatewayMAC, etherType}.emit(frame_);
  return std::span<std::uint8_t>(frame_).subspan(wire::ethernetHeaderLength, linkMtu);
}

void virtualNetwork::impl::sendFrame(std::size_t payloadLength) {
  std::size_t length = wire::ethernetHeaderLength + payloadLength;
  if (length < wire::ethernetMinimumFrame) {
    std::fill(frame_.begin() + length, frame_.begin() + wire::ethernetMinimumFrame, 0);
    length = wire::ethernetMinimumFrame;
  }
  auto destination = wire::macAddress::fromBytes(frame_);
  if (!switch_.deliversToGuest(destination)) {
    ++counters.framesUndeliverable;
    return;
  }
  ++counters.framesToGuest;
  host_.sendToGuest(std::span<const std::uint8_t>(frame_.data(), length));
}

}  // namespace tamrinet::usernet::stack
