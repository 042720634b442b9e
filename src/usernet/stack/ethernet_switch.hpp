// The virtual switch: two ports, the gateway (fixed address gatewayMAC) and the one guest
// connection, whose hardware addresses are learned from the source of every frame it writes.
//
// Invariants: the learned set never holds gatewayMAC or a group (multicast) address and never
// grows beyond maxLearnedAddresses; with nothing learned, no frame reaches the guest at all.
#pragma once

#include <cstddef>
#include <vector>

#include "wire/ethernet.hpp"

namespace tamrinet::usernet::stack {

enum class switchVerdict {
  toGateway,    // addressed to gatewayMAC or broadcast
  backToGuest,  // addressed to an address learned on the guest's connection
  drop,
};

class ethernetSwitch {
 public:
  // A guest behind one virtual card uses one address, rarely a handful (bridges, macvlan);
  // the bound only stops a guest that forges sources from growing the table.
  static constexpr std::size_t maxLearnedAddresses = 16;

  // Learns the source and decides where a guest frame goes.
  switchVerdict fromGuest(wire::macAddress destination, wire::macAddress source);
  // Whether a frame from the gateway to this destination reaches the guest.
  bool deliversToGuest(wire::macAddress destination) const;
  bool learned(wire::macAddress address) const;
  // The learned addresses, the one seen most recently last.
  const std::vector<wire::macAddress>& learnedAddresses() const { return learned_; }
  void forget() { learned_.clear(); }

 private:
  void learn(wire::macAddress address);
  std::vector<wire::macAddress> learned_;  // most recently seen last
};

}  // namespace tamrinet::usernet::stack
