// Reassembly of the guest's fragmented IPv4 datagrams (RFC 791 section 3.2, RFC 815).
//
// Fragments are grouped by (source, destination, protocol, identification). Each datagram
// keeps its pieces by offset until every byte from 0 to the end given by the last fragment
// (more-fragments clear) is present, then the payload is joined and the entry removed.
//
// Safety rules:
// - A fragment that duplicates a held piece exactly is ignored; any other overlap, or a last
//   fragment that disagrees with what is held, gives up the whole datagram (as RFC 5722 does
//   for IPv6): there is no "which copy wins" for a guest to exploit.
// - A fragment that is not the last must carry a multiple of 8 bytes, and no datagram may grow
//   past 65535 bytes (the "ping of death").
// - Memory is bounded by maxDatagrams entries and maxBytes charged (payload plus a fixed cost
//   per piece, so floods of tiny fragments are charged too); to make room the oldest other
//   datagram is given up. One datagram alone always fits.
// - Time is bounded: a datagram not complete within `timeout` of its first fragment is dropped.
//   Every datagram has the same timeout and time never goes back, so the order in which they
//   began is the order of their deadlines (and of their age, for eviction).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <vector>

#include "common/ipv4_address.hpp"
#include "usernet/stack/instant.hpp"
#include "wire/ipv4.hpp"

namespace tamrinet::usernet::stack {

struct reassembledDatagram {
  wire::ipv4Repr header;  // of the fragment at offset 0, with the payload length of the whole
  std::vector<std::uint8_t> payload;
};

class ipv4Reassembler {
 public:
  // Linux's ipfrag_time; RFC 791 suggests a lower bound of 15 s.
  static constexpr std::chrono::seconds timeout{30};
  // A guest rarely has more than a few fragmented datagrams in flight (DNS over EDNS, NFS).
  static constexpr std::size_t maxDatagrams = 64;
  static constexpr std::size_t pieceOverhead = 64;  // bookkeeping charged per piece
  static constexpr std::size_t maxBytes = 1024 * 1024;

  enum class outcome {
    incomplete,  // held (or an exact duplicate, ignored)
    complete,    // datagram is set
    invalid,     // the fragment itself is unusable; nothing held changed
    overlap,     // the datagram was given up
  };
  struct result {
    outcome what = outcome::incomplete;
    std::optional<reassembledDatagram> datagram;
    std::size_t evicted = 0;  // other datagrams given up to make room
  };

  result add(const wire::ipv4Packet& fragment, instant now);
  // Drops datagrams past their deadline; returns how many.
  std::size_t onTimer(instant now);
  std::optional<instant> nextDeadline() const;

  std::size_t datagramCount() const { return datagrams_.size(); }
  std::size_t bytesCharged() const { return bytesCharged_; }

 private:
  struct key {
    common::ipv4Address source;
    common::ipv4Address destination;
    std::uint8_t protocol = 0;
    std::uint16_t identification = 0;
    friend auto operator<=>(const key&, const key&) = default;
  };
  struct datagram {
    instant deadline{};
    std::map<std::size_t, std::vector<std::uint8_t>> pieces;  // by offset, never overlapping
    std::optional<std::size_t> end;                           // known once the last arrived
    std::optional<wire::ipv4Repr> first;                      // header of offset 0
    std::size_t received = 0;                                 // payload bytes held
    std::size_t charged = 0;
    std::list<key>::iterator order;  // its place in byDeadline_
  };
  using table = std::map<key, datagram>;

  void erase(table::iterator it);
  bool evictOldestExcept(const key& keep);

  table datagrams_;
  std::list<key> byDeadline_;  // the keys of datagrams_, earliest first
  std::size_t bytesCharged_ = 0;
};

}  // namespace tamrinet::usernet::stack
