// The UDP flow table: one entry per (guest address and port, destination address and port), each
// carried by one host socket that the host opens under the entry's udpFlowId.
//
// Lifecycle of an entry: created by the guest's first datagram of the flow (the host is asked to
// open its socket) -> touched by every datagram either way -> removed when idle for idleTimeout,
// when the host reports its socket failed, or when evicted as the least recently used entry to
// make room for a new flow. Removal always asks the host to close the socket, once.
//
// Invariants: at most maxFlows entries; ids are unique among live entries and never 0.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "usernet/stack/flow_types.hpp"
#include "usernet/stack/instant.hpp"

namespace tamrinet::usernet::stack {

class udpFlowTable {
 public:
  // Each flow holds a host socket (a file descriptor); a page's guest needs a few dozen at most.
  static constexpr std::size_t maxFlows = 256;
  // A flow ends after this long without a datagram in either direction.
  static constexpr std::chrono::seconds idleTimeout{90};

  struct flow {
    udpFlowKey key;
    instant lastActivity{};
  };
  struct opened {
    udpFlowId id;
    bool isNew = false;
    std::optional<udpFlowId> evicted;  // a flow removed to make room
  };

  // The flow for key, created when missing; either way it counts as active now.
  opened open(const udpFlowKey& key, instant now);
  const flow* find(udpFlowId id) const;
  bool has(const udpFlowKey& key) const { return byKey_.count(key) != 0; }
  // Marks traffic on a live flow; false when the id is not live.
  bool touch(udpFlowId id, instant now);
  bool remove(udpFlowId id);
  // Removes and returns the flows idle for idleTimeout or longer.
  std::vector<udpFlowId> expire(instant now);
  std::optional<instant> nextDeadline() const;
  std::size_t size() const { return flows_.size(); }

 private:
  struct keyLess {
    bool operator()(const udpFlowKey& a, const udpFlowKey& b) const {
      return std::tuple(a.guestAddress, a.guestPort, a.destinationAddress, a.destinationPort) <
             std::tuple(b.guestAddress, b.guestPort, b.destinationAddress, b.destinationPort);
    }
  };
  struct entry {
    flow f;
    std::list<udpFlowId>::iterator order;
  };

  udpFlowId nextId();

  std::unordered_map<udpFlowId, entry> flows_;
  std::map<udpFlowKey, udpFlowId, keyLess> byKey_;
  std::list<udpFlowId> byActivity_;  // least recently active first
  std::uint32_t lastId_ = 0;
};

}  // namespace tamrinet::usernet::stack
