// Event and drop counters of one virtual network. Every drop of outside bytes is counted by
// reason, so a test (or a curious operator) can tell a refused frame from one never seen.
#pragma once

#include <cstdint>

namespace tamrinet::usernet::stack {

struct networkCounters {
  // Ethernet and switch
  std::uint64_t framesFromGuest = 0;
  std::uint64_t framesToGuest = 0;
  std::uint64_t framesEchoedToGuest = 0;   // guest frames to a learned (guest) address
  std::uint64_t ethernetTruncated = 0;
  std::uint64_t ethernetUnknownDestination = 0;
  std::uint64_t ethernetOversizeEcho = 0;  // a guest frame to itself longer than 1514 bytes
  std::uint64_t ethernetUnknownType = 0;   // IPv6, VLAN tags and everything else
  std::uint64_t framesUndeliverable = 0;   // gateway frames for an address not learned
  std::uint64_t framesGuestQueueFull = 0;  // frames for the guest dropped: no slot in its queue

  // ARP
  std::uint64_t arpMalformed = 0;
  std::uint64_t arpRepliesSent = 0;
  std::uint64_t arpRequestsSent = 0;
  std::uint64_t arpQueueDropped = 0;  // waiting packets dropped: queue full or never resolved

  // IPv4
  std::uint64_t ipv4Truncated = 0;
  std::uint64_t ipv4BadVersion = 0;
  std::uint64_t ipv4BadHeaderLength = 0;
  std::uint64_t ipv4BadTotalLength = 0;
  std::uint64_t ipv4Martian = 0;
  std::uint64_t ipv4UnknownProtocol = 0;
  std::uint64_t ipv4Unroutable = 0;  // packets toward an address the gateway cannot send to

  // Reassembly of the guest's fragments
  std::uint64_t fragmentsReceived = 0;
  std::uint64_t fragmentsInvalid = 0;     // bad size or past 65535 bytes
  std::uint64_t fragmentsOverlapping = 0;  // datagrams given up for overlapping pieces
  std::uint64_t fragmentsOverLimit = 0;    // dropped or evicted to keep the bounds
  std::uint64_t datagramsTimedOut = 0;
  std::uint64_t datagramsReassembled = 0;

  // ICMP
  std::uint64_t icmpMalformed = 0;
  std::uint64_t icmpBadChecksum = 0;
  std::uint64_t icmpIgnored = 0;  // not an echo request to the gateway
  std::uint64_t icmpEchoReplies = 0;

  // TCP (no endpoint yet)
  std::uint64_t tcpDropped = 0;

  // UDP
  std::uint64_t udpMalformed = 0;
  std::uint64_t udpRefusedDestination = 0;  // broadcast, link-local or "this network"
  std::uint64_t udpFlowsOpened = 0;
  std::uint64_t udpFlowsIdleClosed = 0;
  std::uint64_t udpFlowsEvicted = 0;
  std::uint64_t udpFlowsFailed = 0;
  std::uint64_t udpFromHostUnknownFlow = 0;

  // DHCP and DNS dispatch
  std::uint64_t dhcpRequests = 0;
  std::uint64_t dnsQueries = 0;
  std::uint64_t dnsLookupsDropped = 0;   // beyond the bound of pending lookups
  std::uint64_t dnsLookupsTimedOut = 0;
  std::uint64_t dnsUnknownLookup = 0;    // an answer for a lookup no longer pending
};

}  // namespace tamrinet::usernet::stack
