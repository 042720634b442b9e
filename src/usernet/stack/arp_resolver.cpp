/*
 * Holds outbound packets until the hardware address of their destination is learned, and decides
 * when to ask for it; sending the requests and the packets is left to the caller. enqueue() opens
 * or extends a wait, learn() ends it by handing the packets back, and onTimer() repeats the
 * question or gives up. waiting_, byDeadline_ and waitingBytes_ change together: each waiting
 * address has exactly one list node, so the front of the list can be looked up without a check.
 */
#include "usernet/stack/arp_resolver.hpp"

#include <algorithm>

namespace tamrinet::usernet::stack {

std::optional<wire::macAddress> arpResolver::lookup(common::ipv4Address address) const {
  auto it = entries_.find(address);
  if (it == entries_.end()) return std::nullopt;
  return it->second.hardware;
}

std::vector<outboundPacket> arpResolver::learn(common::ipv4Address address,
                                               wire::macAddress hardware) {
  auto it = entries_.find(address);
  // Only a new address needs room; relearning a known one evicts nothing.
  if (it == entries_.end() && entries_.size() == maxEntries) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(), [](auto& a, auto& b) {
      return a.second.learnedOrder < b.second.learnedOrder;
    });
    entries_.erase(oldest);
  }
  entries_[address] = entry{hardware, ++learnCount_};

  std::vector<outboundPacket> released;
  auto w = waiting_.find(address);
  if (w == waiting_.end()) return released;
  for (auto& packet : w->second.packets) {
    waitingBytes_ -= packet.payload.size();
    released.push_back(std::move(packet));
  }
  byDeadline_.erase(w->second.order);
  waiting_.erase(w);
  return released;
}

arpResolver::queued arpResolver::enqueue(outboundPacket packet, instant now) {
  if (waitingBytes_ + packet.payload.size() > maxWaitingBytes) return queued::dropped;
  auto it = waiting_.find(packet.destination);
  if (it != waiting_.end()) {
    if (it->second.packets.size() == maxWaitingPerAddress) return queued::dropped;
    waitingBytes_ += packet.payload.size();
    it->second.packets.push_back(std::move(packet));
    return queued::waiting;
  }
  if (waiting_.size() == maxWaitingAddresses) return queued::dropped;
  waiting w;
  w.nextRequest = now + retryInterval;
  // Copied first, because packet is moved away before its address serves as the key.
  common::ipv4Address destination = packet.destination;
  waitingBytes_ += packet.payload.size();
  w.packets.push_back(std::move(packet));
  w.order = byDeadline_.insert(byDeadline_.end(), destination);
  waiting_.emplace(destination, std::move(w));
  return queued::askNow;
}

arpResolver::timerResult arpResolver::onTimer(instant now) {
  timerResult result;
  while (!byDeadline_.empty()) {
    auto it = waiting_.find(byDeadline_.front());
    waiting& w = it->second;
    if (w.nextRequest > now) break;
    // requestsSent starts at 1 for the request that askNow calls for: a wait opened at 0 s asks
    // again at 1 s and 2 s and is dropped at 3 s.
    if (w.requestsSent >= maxRequests) {
      result.dropped += w.packets.size();
      for (auto& packet : w.packets) waitingBytes_ -= packet.payload.size();
      byDeadline_.pop_front();
      waiting_.erase(it);
      continue;
    }
    ++w.requestsSent;
    w.nextRequest = now + retryInterval;
    // Splicing keeps w.order valid, and the new deadline lies after now, so the loop ends once the
    // due addresses are handled.
    byDeadline_.splice(byDeadline_.end(), byDeadline_, w.order);
    result.askAgain.push_back(it->first);
  }
  return result;
}

std::optional<instant> arpResolver::nextDeadline() const {
  if (byDeadline_.empty()) return std::nullopt;
  return waiting_.find(byDeadline_.front())->second.nextRequest;
}

std::size_t arpResolver::clearWaiting() {
  std::size_t dropped = 0;
  for (auto& [address, w] : waiting_) dropped += w.packets.size();
  waiting_.clear();
  byDeadline_.clear();
  waitingBytes_ = 0;
  return dropped;
}

}  // namespace tamrinet::usernet::stack
