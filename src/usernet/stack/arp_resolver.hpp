// The gateway's ARP state (RFC 826): what it knows of the guest's IPv4 -> hardware addresses, and
// the IPv4 packets waiting for an answer to its own requests.
//
// Entries are learned from the guest's ARP requests and replies and never expire: the guest is
// the only host on the link, and when its address changes it announces or asks again, which
// overwrites the entry. Packets for an unknown address wait in a small queue per address while
// the gateway asks up to maxRequests times, retryInterval apart; one interval after the last
// request they are dropped. Every wait lasts retryInterval and time never goes back, so keeping
// the addresses in the order their requests went out keeps them in deadline order.
//
// Invariants: at most maxEntries entries; at most maxWaitingAddresses addresses with waiting
// packets, each with at most maxWaitingPerAddress packets, all together at most
// maxWaitingBytes payload bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <optional>
#include <vector>

#include "common/ipv4_address.hpp"
#include "usernet/stack/instant.hpp"
#include "wire/ethernet.hpp"

namespace tamrinet::usernet::stack {

// An IPv4 packet not yet split to the MTU: the whole transport message with its addresses.
struct outboundPacket {
  common::ipv4Address source;
  common::ipv4Address destination;
  std::uint8_t protocol = 0;
  std::vector<std::uint8_t> payload;
};

class arpResolver {
 public:
  // The subnet holds 254 hosts; a guest claiming more addresses than that is not a real one.
  static constexpr std::size_t maxEntries = 256;
  // Packets wait only while the guest answers one question; a few cover a burst of replies
  // (DNS, a fragment train is one packet here), and the senders retransmit anyway.
  static constexpr std::size_t maxWaitingPerAddress = 8;
  static constexpr std::size_t maxWaitingAddresses = 16;
  static constexpr std::size_t maxWaitingBytes = 512 * 1024;
  // RFC 1122 section 2.3.2.1 asks for at most one request a second per address.
  static constexpr std::chrono::seconds retryInterval{1};
  static constexpr int maxRequests = 3;

  std::optional<wire::macAddress> lookup(common::ipv4Address address) const;

  // Records (or replaces) an entry and releases the packets that waited for it, oldest first.
  std::vector<outboundPacket> learn(common::ipv4Address address, wire::macAddress hardware);

  enum class queued {
    askNow,   // the first packet for this address: send a request now
    waiting,  // a request is already out
    dropped,  // a bound was reached; the packet is gone
  };
  queued enqueue(outboundPacket packet, instant now);

  struct timerResult {
    std::vector<common::ipv4Address> askAgain;  // send one more request for each
    std::size_t dropped = 0;                    // packets given up with their address
  };
  timerResult onTimer(instant now);
  std::optional<instant> nextDeadline() const;

  // Drops every waiting packet; returns how many.
  std::size_t clearWaiting();

 private:
  struct entry {
    wire::macAddress hardware;
    std::uint64_t learnedOrder = 0;  // for evicting the least recently learned entry
  };
  struct waiting {
    std::deque<outboundPacket> packets;
    int requestsSent = 1;
    instant nextRequest{};
    std::list<common::ipv4Address>::iterator order;  // its place in byDeadline_
  };

  std::map<common::ipv4Address, entry> entries_;
  std::map<common::ipv4Address, waiting> waiting_;
  std::list<common::ipv4Address> byDeadline_;  // the addresses of waiting_, earliest first
  std::size_t waitingBytes_ = 0;
  std::uint64_t learnCount_ = 0;
};

}  // namespace tamrinet::usernet::stack
