// The gateway's TCP: every connection the guest opens, relayed to a host socket (or, for port
// 53 of the gateway, to the DNS server). Theory of operation in docs/tcp_relay.md.
//
// Input is handled at once (tcp_input.cpp), with loss recovery and the congestion window in
// tcp_recovery.cpp; output happens in flush() (tcp_output.cpp), called at the network's flush
// point, where ACKs are merged and new data is paced by the room in the guest's queue. Timers
// live in the network's timer queue under {timerKind::tcp, id} (tcp_timers.cpp). DNS over TCP
// to the gateway is served in tcp_dns.cpp; the connection table and the host sockets' events
// are in tcp_stack.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "usernet/stack/dns_server.hpp"
#include "usernet/stack/flow_types.hpp"
#include "usernet/stack/instant.hpp"
#include "usernet/stack/network_counters.hpp"
#include "usernet/stack/network_host.hpp"
#include "usernet/stack/tcp_connection.hpp"
#include "usernet/stack/timer_queue.hpp"
#include "wire/ipv4.hpp"
#include "wire/tcp.hpp"

namespace tamrinet::usernet::stack {


// Handshake numbers both ways of opening agree on. RFC 9293 section 3.7.1: without an MSS
// option a peer takes 536-byte segments; below 64 an MSS option is nonsense and is raised, so
// that headers stay a small share; RFC 6928's initial window.
inline constexpr std::uint16_t tcpDefaultMss = 536;
inline constexpr std::uint16_t tcpMinimumMss = 64;
inline constexpr std::uint16_t tcpTimestampOptionLength = 12;
inline constexpr std::uint32_t tcpInitialWindowSegments = 10;

// The clock of the timestamps we send (RFC 7323 section 5.4): milliseconds.
inline std::uint32_t tcpTimestampClock(instant now) {
  return static_cast<std::uint32_t>(now.count() / 1000000);
}

// RFC 6528: the initial sequence number of a connection.
tcpSeq initialSequence(const tcpFlowKey& key, instant now);

// What TCP needs of the network around it.
class tcpLinks {
 public:
  virtual ~tcpLinks() = default;
  // Sends a segment to the guest (from key.destination to key.guest), the payload in up to two
  // pieces; false when it could not be queued.
  virtual bool sendTcpSegment(const tcpFlowKey& key, const wire::tcpRepr& header,
                              std::span<const std::uint8_t> first,
                              std::span<const std::uint8_t> second, instant now) = 0;
  // Starts a resolver lookup whose answer comes back through tcpStack::onDnsAnswer; false when
  // the lookup table is full.
  virtual bool startDnsLookup(tcpConnectionId id, const tcpFlowKey& key,
                              dnsQueryOutcome outcome, instant now) = 0;
};

// A header from the destination's port to the guest's: every segment we send has this form.
inline wire::tcpRepr replyHeader(const tcpFlowKey& key) {
  wire::tcpRepr header;
  header.sourcePort = key.destinationPort;
  header.destinationPort = key.guestPort;
  return header;
}

class tcpStack {
 public:
  // Attempts waiting for their host connection at once; more SYNs are ignored until one ends.
  static constexpr std::size_t maxConnecting = 10;
  // Connections of one network, each with a host socket. A guest needs far fewer; the bound
  // keeps a flood of SYNs from taking every descriptor of the process.
  static constexpr std::size_t maxConnections = 8192;

  // A connection the host opens toward the guest gets this long for the guest's answer to its
  // SYN (retransmitted meanwhile); then the host's socket is reset.
  static constexpr std::chrono::seconds openTimeout{10};
  // Such connections waiting for the guest's answer at once: a host client that opens them
  // faster than a silent guest lets them go cannot take the whole table with sockets.
  static constexpr std::size_t maxOpening = 64;

  tcpStack(networkHost& host, tcpLinks& links, timerQueue& timers, networkCounters& counters);
  ~tcpStack();
  tcpStack(const tcpStack&) = delete;
  tcpStack& operator=(const tcpStack&) = delete;

  // A segment from the guest (IPv4 header fields and the TCP bytes).
  void onSegment(const wire::ipv4Repr& ip, std::span<const std::uint8_t> bytes, instant now);

  void onConnected(tcpConnectionId id, instant now);
  void onConnectFailed(tcpConnectionId id, tcpConnectFailure failure, std::string_view cause,
                       instant now);
  void onFromHost(tcpConnectionId id, std::span<const std::uint8_t> data, instant now);
  void onHostEnded(tcpConnectionId id, instant now);
  void onHostFailed(tcpConnectionId id, instant now);
  void onWritable(tcpConnectionId id, instant now);
  void onDnsAnswer(tcpConnectionId id, std::span<const std::uint8_t> response, instant now);
  // The resolver never answered a lookup of the connection: it owes one answer less.
  void onDnsLookupLost(tcpConnectionId id, instant now);
  void onTimer(tcpConnectionId id, instant now);

  // The flush point: ACKs and window updates owed, then new data within the guest queue's room.
  void flush(instant now);

  // A connection the host opens toward the guest (a port forward), from key.destination (the
  // gateway's address and a port of its own) to key.guest's address and port. The SYN goes out
  // now; the host already holds the connected socket and keeps it under the id returned, which
  // then takes every call and event as any other connection's. The guest's SYN-ACK establishes
  // it; its reset, or no answer within openTimeout, aborts the host socket. Nothing when the key
  // is taken, the table is full or maxOpening wait already.
  std::optional<tcpConnectionId> openToGuest(const tcpFlowKey& key, instant now);
  // Ends a connection at once: a reset to the guest, and the host socket aborted.
  void abort(tcpConnectionId id, instant now);

  // Every connection ends at once (the guest is gone): host sockets are aborted.
  void abortAll();

  std::size_t size() const { return connections_.size(); }
  std::size_t connecting() const { return connecting_; }
  std::size_t opening() const { return opening_; }
  // For tests: the connection of key, if any.
  const tcpConnection* find(const tcpFlowKey& key) const;

 private:
  // tcp_active_open.cpp
  void onSynSent(tcpConnection& c, const wire::tcpPacket& segment, instant now);
  void sendSyn(tcpConnection& c, instant now);

  // tcp_input.cpp
  void onNewSyn(const tcpFlowKey& key, const wire::tcpPacket& segment, instant now);
  void onSynchronized(tcpConnection& c, const wire::tcpPacket& segment, instant now);
  bool acceptable(const tcpConnection& c, tcpSeq seq, std::uint32_t length) const;
  void onRst(tcpConnection& c, tcpSeq seq, instant now);
  // These return false when the connection was removed (c is gone).
  bool onAck(tcpConnection& c, const wire::tcpPacket& segment, instant now);
  bool onAck(tcpConnection& c, const wire::tcpPacket& segment, const wire::tcpOptions& options,
             instant now);
  bool onNewAck(tcpConnection& c, tcpSeq ack, instant now);
  bool onOurFinAcked(tcpConnection& c, instant now);
  void onData(tcpConnection& c, tcpSeq seq, std::span<const std::uint8_t> payload, instant now);
  void onFin(tcpConnection& c, instant now);
  void resetUnknown(const tcpFlowKey& key, const wire::tcpPacket& segment, instant now);

  // tcp_recovery.cpp
  void onDuplicateAck(tcpConnection& c, instant now);
  bool sackShowsLoss(const tcpConnection& c) const;
  void enterRecovery(tcpConnection& c, instant now);
  void restartRecoveryPass(tcpConnection& c, instant now);
  // A new ACK that took `acked` bytes: leaves recovery on a full acknowledgment, deflates the
  // window on a partial one, otherwise grows it.
  void updateCongestionWindow(tcpConnection& c, tcpSeq ack, std::uint32_t acked, instant now);

  // tcp_output.cpp
  void flushConnection(tcpConnection& c, std::size_t& budget, instant now);
  bool sendNewData(tcpConnection& c, instant now);
  bool retransmitHole(tcpConnection& c, instant now);
  // A data segment of at most `length` bytes from the send buffer; the bytes sent (0: none).
  std::uint32_t sendSegment(tcpConnection& c, tcpSeq seq, std::uint32_t length,
                            std::uint8_t flags, instant now);
  // A segment of the connection with the current ACK, window and options; the bytes sent, or
  // nothing when the guest's queue did not take it.
  std::optional<std::uint32_t> transmit(tcpConnection& c, tcpSeq seq, std::uint32_t length,
                                        std::uint8_t flags, instant now);
  bool sendControl(tcpConnection& c, tcpSeq seq, std::uint8_t flags, instant now);
  void sendSynAck(tcpConnection& c, instant now);
  void sendAck(tcpConnection& c, instant now);
  void sendReset(tcpConnection& c, instant now);
  std::uint16_t windowField(tcpConnection& c);
  void fillOptions(const tcpConnection& c, wire::tcpOptions& options, bool withSack,
                   instant now) const;
  void grantCredit(tcpConnection& c);
  // Passes in-order bytes on to the host socket (or the DNS server), and the guest's FIN
  // after them.
  void deliverToHost(tcpConnection& c, instant now);

  // tcp_timers.cpp
  void armTimer(tcpConnection& c);
  void startRetransmitTimer(tcpConnection& c, instant now);
  void onRetransmitTimeout(tcpConnection& c, instant now);
  void onPersistTimeout(tcpConnection& c, instant now);
  std::chrono::microseconds probeTimeout(const tcpConnection& c) const;
  void armTailProbe(tcpConnection& c, instant now);
  void onTailProbe(tcpConnection& c, instant now);
  void takeRttSample(tcpConnection& c, std::chrono::microseconds sample);
  void enterTimeWait(tcpConnection& c, instant now);

  // tcp_dns.cpp
  void takeDnsBytes(tcpConnection& c, instant now);
  void readDnsQueries(tcpConnection& c, instant now);
  void onDnsQuery(tcpConnection& c, std::span<const std::uint8_t> message, instant now);
  void queueDnsResponse(tcpConnection& c, std::span<const std::uint8_t> response);
  void maybeEndDns(tcpConnection& c);

  // tcp_stack.cpp
  tcpConnection* lookup(tcpConnectionId id);
  // A new entry for key, under a fresh id; the caller sets its state.
  tcpConnection& addConnection(const tcpFlowKey& key);
  // The options and window of the peer's SYN (or SYN-ACK), against what we offer.
  void agreeOptions(tcpConnection& c, const wire::tcpOptions& options, std::uint16_t window);
  // Ends a connection in the stack: the host socket is closed (orderly) or aborted.
  void remove(tcpConnection& c, bool abortHost);
  void establish(tcpConnection& c, instant now);
  void markDirty(tcpConnection& c);

  networkHost& host_;
  tcpLinks& links_;
  // Spare ring storage: a few blocks, so steady transfers reuse rather than allocate. Declared
  // before the connections, which give their storage back to it.
  ringPool rings_{tcpConnection::bufferSize, 8};
  timerQueue& timers_;
  networkCounters& counters_;
  std::unordered_map<tcpFlowKey, tcpConnectionId, flowKeyHash> byKey_;
  std::unordered_map<tcpConnectionId, std::unique_ptr<tcpConnection>> connections_;
  std::vector<tcpConnectionId> dirty_;  // connections with output owed, in order of need
  std::vector<tcpConnectionId> flushing_;
  std::size_t connecting_ = 0;
  std::size_t opening_ = 0;  // in synSent
  std::uint32_t lastId_ = 0;
};

}  // namespace tamrinet::usernet::stack
