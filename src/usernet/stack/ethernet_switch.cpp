/*
 * Sorts frames by destination, using a short list of guest source addresses that fromGuest()
 * updates and deliversToGuest() reads.
 */
#include "usernet/stack/ethernet_switch.hpp"

#include <algorithm>

#include "usernet/stack/network_settings.hpp"

namespace tamrinet::usernet::stack {

switchVerdict ethernetSwitch::fromGuest(wire::macAddress destination, wire::macAddress source) {
  // Learning comes first, so a frame sent to its own new source address goes back instead of being
  // dropped.
  learn(source);
  if (destination == gatewayMAC || destination.isBroadcast()) return switchVerdict::toGateway;
  if (learned(destination)) return switchVerdict::backToGuest;
  // Non-broadcast multicast ends here too, as learn() never stores it.
  return switchVerdict::drop;
}

bool ethernetSwitch::deliversToGuest(wire::macAddress destination) const {
  if (destination.isBroadcast()) return !learned_.empty();
  return learned(destination);
}

bool ethernetSwitch::learned(wire::macAddress address) const {
  return std::find(learned_.begin(), learned_.end(), address) != learned_.end();
}

void ethernetSwitch::learn(wire::macAddress address) {
  if (address.isMulticast() || address == gatewayMAC) return;
  auto it = std::find(learned_.begin(), learned_.end(), address);
  if (it != learned_.end()) {
    // With A, B, C held, seeing A gives B, C, A.
    std::rotate(it, it + 1, learned_.end());  // keep the order of last use
    return;
  }
  // The front is the least recently seen, so a 17th address displaces that one.
  if (learned_.size() == maxLearnedAddresses) learned_.erase(learned_.begin());
  learned_.push_back(address);
}

}  // namespace tamrinet::usernet::stack
