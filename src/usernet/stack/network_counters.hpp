// Event and drop counters of one virtual network. Every drop of outside bytes is counted by
// reason, so a test (or a curious operator) can tell a refused frame from one never seen.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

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

  // TCP: segments
  std::uint64_t tcpSegmentsReceived = 0;
  std::uint64_t tcpSegmentsSent = 0;
  std::uint64_t tcpMalformed = 0;          // header shorter than 20 bytes or its data offset
  std::uint64_t tcpRefusedDestination = 0;  // broadcast, multicast or "this network": dropped
  std::uint64_t tcpResetsToUnknown = 0;    // a segment for no connection answered with a reset
  std::uint64_t tcpOutOfWindow = 0;        // unacceptable sequence numbers: answered with an ACK
  std::uint64_t tcpAckTooNew = 0;          // acknowledges what was never sent
  std::uint64_t tcpAckTooOld = 0;          // acknowledges before the window of RFC 5961
  std::uint64_t tcpWithoutAck = 0;         // a synchronized connection's segment lacks ACK
  std::uint64_t tcpRstAccepted = 0;
  std::uint64_t tcpRstChallenged = 0;      // in the window but not exact: a challenge ACK
  std::uint64_t tcpRstIgnored = 0;         // outside the window
  std::uint64_t tcpSynChallenged = 0;      // a SYN on a synchronized connection
  std::uint64_t tcpOutOfOrder = 0;         // segments held ahead of a hole
  std::uint64_t tcpOutOfOrderDropped = 0;  // past the bound of held ranges
  std::uint64_t tcpDataBeyondWindow = 0;   // bytes cut because the window did not take them
  std::uint64_t tcpDuplicateAcks = 0;
  std::uint64_t tcpFastRetransmits = 0;    // recoveries entered
  std::uint64_t tcpRetransmitTimeouts = 0;
  std::uint64_t tcpSegmentsRetransmitted = 0;
  std::uint64_t tcpZeroWindowProbes = 0;
  std::uint64_t tcpTailLossProbes = 0;
  std::uint64_t tcpNotQueued = 0;          // segments the guest's queue had no room for
  // TCP: connections
  std::uint64_t tcpLinkLocalRefused = 0;   // SYNs to 169.254.0.0/16: reset at once
  std::uint64_t tcpGuestSubnetRefused = 0;  // SYNs to the guest's subnet but its services: reset
  std::uint64_t tcpAttemptsIgnored = 0;    // SYNs beyond the pending bound, or repeated
  std::uint64_t tcpTableFull = 0;          // SYNs beyond the connection bound
  std::uint64_t tcpConnectsRefused = 0;
  std::uint64_t tcpConnectsFailed = 0;
  std::uint64_t tcpConnectionsOpened = 0;  // handshakes completed
  std::uint64_t tcpConnectionsClosed = 0;
  std::uint64_t tcpConnectionsAborted = 0;  // by a reset from either side, or given up
  std::uint64_t tcpGaveUp = 0;              // the guest stopped answering retransmissions
  std::uint64_t tcpOpensToGuest = 0;        // connections the host opened toward the guest
  std::uint64_t tcpOpensRefused = 0;        // ... that the guest reset
  std::uint64_t tcpOpensUnanswered = 0;     // ... that the guest never answered
  std::uint64_t tcpOpensOverLimit = 0;      // refused: too many waiting for the guest already
  std::uint64_t tcpHostOverGrant = 0;      // host bytes beyond the credit granted: dropped
  std::uint64_t tcpHostEventUnknown = 0;   // a host event for a connection no longer there
  // DNS over TCP
  std::uint64_t dnsTcpQueries = 0;
  std::uint64_t dnsTcpOverLimit = 0;       // queries past the per-connection bound
  std::uint64_t dnsTcpIdleClosed = 0;
  std::uint64_t dnsTcpResponseDropped = 0;  // no room in the connection's send buffer

  // UDP
  std::uint64_t udpMalformed = 0;
  std::uint64_t udpRefusedDestination = 0;  // broadcast, link-local or "this network"
  std::uint64_t udpGuestSubnetRefused = 0;  // to the guest's subnet but its services: dropped
  std::uint64_t udpFlowsOpened = 0;
  std::uint64_t udpFlowsIdleClosed = 0;
  std::uint64_t udpFlowsEvicted = 0;
  std::uint64_t udpFlowsFailed = 0;
  std::uint64_t udpFromHostUnknownFlow = 0;
  // Host-side: "Can't proxy a datagram" lines left out by their rate limit (filled in by the
  // hosted network in the counters it reports).
  std::uint64_t udpErrorLinesSuppressed = 0;

  // DHCP and DNS dispatch
  std::uint64_t dhcpRequests = 0;
  std::uint64_t dnsQueries = 0;
  std::uint64_t dnsLookupsDropped = 0;   // beyond the bound of pending lookups
  std::uint64_t dnsLookupsTimedOut = 0;
  std::uint64_t dnsUnknownLookup = 0;    // an answer for a lookup no longer pending
};

// Calls visit with each counter's name and value, in declaration order (for reports).
void visitCounters(const networkCounters& counters,
                   const std::function<void(std::string_view, std::uint64_t)>& visit);

}  // namespace tamrinet::usernet::stack
