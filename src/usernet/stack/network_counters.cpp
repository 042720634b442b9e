/*
 * Turns one networkCounters value into a sequence of name and number pairs, so a report needs no
 * knowledge of the struct's fields. The function keeps no state and formats nothing: the caller's
 * callback decides what becomes of each pair. The calls run synchronously, one after another, in
 * an order fixed by the code. The counters themselves are raised by the protocol methods of
 * virtualNetwork::impl and by the tables and TCP stack it drives.
 */
#include "usernet/stack/network_counters.hpp"

namespace tamrinet::usernet::stack {

// The callback must hold a target, because calling an empty std::function throws
// std::bad_function_call. An exception from the callback ends the walk with the remaining pairs
// unreported. Names are string literals, so a visitor may keep the string_view after the call
// returns.
void visitCounters(const networkCounters& c,
                   const std::function<void(std::string_view, std::uint64_t)>& visit) {
  visit("framesFromGuest", c.framesFromGuest);
  visit("framesToGuest", c.framesToGuest);
  visit("framesEchoedToGuest", c.framesEchoedToGuest);
  visit("ethernetTruncated", c.ethernetTruncated);
  visit("ethernetUnknownDestination", c.ethernetUnknownDestination);
  visit("ethernetOversizeEcho", c.ethernetOversizeEcho);
  visit("ethernetUnknownType", c.ethernetUnknownType);
  visit("framesUndeliverable", c.framesUndeliverable);
  visit("framesGuestQueueFull", c.framesGuestQueueFull);
  visit("arpMalformed", c.arpMalformed);
  visit("arpRepliesSent", c.arpRepliesSent);
  visit("arpRequestsSent", c.arpRequestsSent);
  visit("arpQueueDropped", c.arpQueueDropped);
  // onIpv4 files a rejected header under one of the next four; ipv4Truncated takes every reason
  // without a counter of its own.
  visit("ipv4Truncated", c.ipv4Truncated);
  visit("ipv4BadVersion", c.ipv4BadVersion);
  visit("ipv4BadHeaderLength", c.ipv4BadHeaderLength);
  visit("ipv4BadTotalLength", c.ipv4BadTotalLength);
  visit("ipv4Martian", c.ipv4Martian);
  visit("ipv4UnknownProtocol", c.ipv4UnknownProtocol);
  visit("ipv4Unroutable", c.ipv4Unroutable);
  visit("fragmentsReceived", c.fragmentsReceived);
  visit("fragmentsInvalid", c.fragmentsInvalid);
  visit("fragmentsOverlapping", c.fragmentsOverlapping);
  // Can grow by more than one per fragment, since onIpv4 adds the number of evictions that add()
  // reports.
  visit("fragmentsOverLimit", c.fragmentsOverLimit);
  visit("datagramsTimedOut", c.datagramsTimedOut);
  visit("datagramsReassembled", c.datagramsReassembled);
  visit("icmpMalformed", c.icmpMalformed);
  visit("icmpBadChecksum", c.icmpBadChecksum);
  visit("icmpIgnored", c.icmpIgnored);
  visit("icmpEchoReplies", c.icmpEchoReplies);
  visit("tcpSegmentsReceived", c.tcpSegmentsReceived);
  visit("tcpSegmentsSent", c.tcpSegmentsSent);
  visit("tcpMalformed", c.tcpMalformed);
  visit("tcpRefusedDestination", c.tcpRefusedDestination);
  visit("tcpResetsToUnknown", c.tcpResetsToUnknown);
  visit("tcpOutOfWindow", c.tcpOutOfWindow);
  visit("tcpAckTooNew", c.tcpAckTooNew);
  visit("tcpAckTooOld", c.tcpAckTooOld);
  visit("tcpWithoutAck", c.tcpWithoutAck);
  visit("tcpRstAccepted", c.tcpRstAccepted);
  visit("tcpRstChallenged", c.tcpRstChallenged);
  visit("tcpRstIgnored", c.tcpRstIgnored);
  visit("tcpSynChallenged", c.tcpSynChallenged);
  visit("tcpOutOfOrder", c.tcpOutOfOrder);
  visit("tcpOutOfOrderDropped", c.tcpOutOfOrderDropped);
  visit("tcpDataBeyondWindow", c.tcpDataBeyondWindow);
  visit("tcpDuplicateAcks", c.tcpDuplicateAcks);
  visit("tcpFastRetransmits", c.tcpFastRetransmits);
  visit("tcpRetransmitTimeouts", c.tcpRetransmitTimeouts);
  visit("tcpSegmentsRetransmitted", c.tcpSegmentsRetransmitted);
  visit("tcpZeroWindowProbes", c.tcpZeroWindowProbes);
  visit("tcpNotQueued", c.tcpNotQueued);
  visit("tcpLinkLocalRefused", c.tcpLinkLocalRefused);
  visit("tcpAttemptsIgnored", c.tcpAttemptsIgnored);
  visit("tcpTableFull", c.tcpTableFull);
  visit("tcpConnectsRefused", c.tcpConnectsRefused);
  visit("tcpConnectsFailed", c.tcpConnectsFailed);
  visit("tcpConnectionsOpened", c.tcpConnectionsOpened);
  visit("tcpConnectionsClosed", c.tcpConnectionsClosed);
  visit("tcpConnectionsAborted", c.tcpConnectionsAborted);
  visit("tcpGaveUp", c.tcpGaveUp);
  visit("tcpHostOverGrant", c.tcpHostOverGrant);
  visit("tcpHostEventUnknown", c.tcpHostEventUnknown);
  visit("dnsTcpQueries", c.dnsTcpQueries);
  visit("dnsTcpOverLimit", c.dnsTcpOverLimit);
  visit("dnsTcpIdleClosed", c.dnsTcpIdleClosed);
  visit("dnsTcpResponseDropped", c.dnsTcpResponseDropped);
  visit("udpMalformed", c.udpMalformed);
  visit("udpRefusedDestination", c.udpRefusedDestination);
  visit("udpFlowsOpened", c.udpFlowsOpened);
  visit("udpFlowsIdleClosed", c.udpFlowsIdleClosed);
  visit("udpFlowsEvicted", c.udpFlowsEvicted);
  visit("udpFlowsFailed", c.udpFlowsFailed);
  // Also counts host payloads larger than wire::maximumUdpPayload, even when the flow is known.
  visit("udpFromHostUnknownFlow", c.udpFromHostUnknownFlow);
  // Raised before the payload is looked at, so requests that get no reply are included.
  visit("dhcpRequests", c.dhcpRequests);
  visit("dnsQueries", c.dnsQueries);
  // Shared by both transports: onDnsQuery and startDnsLookup each raise it when the lookup table
  // refuses an entry.
  visit("dnsLookupsDropped", c.dnsLookupsDropped);
  visit("dnsLookupsTimedOut", c.dnsLookupsTimedOut);
  visit("dnsUnknownLookup", c.dnsUnknownLookup);
}

}  // namespace tamrinet::usernet::stack
