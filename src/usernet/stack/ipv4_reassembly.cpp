#include "usernet/stack/ipv4_reassembly.hpp"

#include <algorithm>

namespace tamrinet::usernet::stack {
namespace {

// The payload of the whole datagram must fit a 16-bit total length with a minimal header.
constexpr std::size_t maxPayload = wire::ipv4MaximumTotal - wire::ipv4MinimumHeader;
// Evicting others always makes room: one datagram of 8-byte pieces fits the byte bound alone.
static_assert(ipv4Reassembler::maxBytes >=
              maxPayload + (maxPayload / 8 + 1) * ipv4Reassembler::pieceOverhead);

}  // namespace

ipv4Reassembler::result ipv4Reassembler::add(const wire::ipv4Packet& fragment, instant now) {
  result res;
  const std::size_t offset = fragment.fragmentOffset();
  const auto data = fragment.payload();
  const std::size_t end = offset + data.size();
  const bool last = !fragment.moreFragments();
  if ((!last && (data.empty() || data.size() % 8 != 0)) || end > maxPayload) {
    res.what = outcome::invalid;
    return res;
  }

  const key k{fragment.source(), fragment.destination(), fragment.protocol(),
              fragment.identification()};
  auto it = datagrams_.find(k);
  if (it == datagrams_.end()) {
    if (datagrams_.size() == maxDatagrams && evictOldestExcept(k)) ++res.evicted;
    it = datagrams_.emplace(k, datagram{}).first;
    it->second.deadline = now + timeout;
    it->second.order = byDeadline_.insert(byDeadline_.end(), k);
  }
  datagram& d = it->second;

  // The held pieces and ends must agree with this fragment, or the datagram is given up.
  bool consistent = true;
  if (last) {
    if (d.end && *d.end != end) consistent = false;
    if (!d.pieces.empty()) {
      auto& [lastOffset, lastPiece] = *d.pieces.rbegin();
      if (lastOffset + lastPiece.size() > end) consistent = false;
    }
  } else if (d.end && end > *d.end) {
    consistent = false;
  }
  bool duplicate = false;
  if (consistent && !data.empty()) {
    // The only pieces that can intersect [offset, end) start before end; check the one before
    // and those inside.
    auto next = d.pieces.lower_bound(offset);
    if (next != d.pieces.begin()) {
      auto prev = std::prev(next);
      if (prev->first + prev->second.size() > offset) consistent = false;
    }
    if (consistent && next != d.pieces.end() && next->first < end) {
      if (next->first == offset && next->second.size() == data.size())
        duplicate = true;
      else
        consistent = false;
    }
  }
  if (!consistent) {
    erase(it);
    res.what = outcome::overlap;
    return res;
  }
  if (last) d.end = end;
  if (offset == 0 && !d.first) d.first = wire::ipv4Repr::parse(fragment);
  if (duplicate || data.empty()) {
    // nothing new to store, but an empty last fragment may still complete the datagram
  } else {
    const std::size_t charge = data.size() + pieceOverhead;
    while (bytesCharged_ + charge > maxBytes && evictOldestExcept(k)) ++res.evicted;
    d.pieces.emplace(offset, std::vector<std::uint8_t>(data.begin(), data.end()));
    d.received += data.size();
    d.charged += charge;
    bytesCharged_ += charge;
  }

  if (!d.end || !d.first || d.received != *d.end) return res;  // holes remain

  reassembledDatagram whole;
  whole.header = *d.first;
  whole.header.moreFragments = false;
  whole.header.fragmentOffset = 0;
  whole.header.payloadLength = *d.end;
  whole.payload.reserve(*d.end);
  for (auto& [pieceOffset, piece] : d.pieces)
    whole.payload.insert(whole.payload.end(), piece.begin(), piece.end());
  erase(it);
  res.what = outcome::complete;
  res.datagram = std::move(whole);
  return res;
}

std::size_t ipv4Reassembler::onTimer(instant now) {
  std::size_t expired = 0;
  while (!byDeadline_.empty()) {
    auto it = datagrams_.find(byDeadline_.front());
    if (it->second.deadline > now) break;
    erase(it);
    ++expired;
  }
  return expired;
}

std::optional<instant> ipv4Reassembler::nextDeadline() const {
  if (byDeadline_.empty()) return std::nullopt;
  return datagrams_.find(byDeadline_.front())->second.deadline;
}

void ipv4Reassembler::erase(table::iterator it) {
  bytesCharged_ -= it->second.charged;
  byDeadline_.erase(it->second.order);
  datagrams_.erase(it);
}

bool ipv4Reassembler::evictOldestExcept(const key& keep) {
  // The oldest, or the next oldest when the oldest is the one to keep.
  auto oldest = byDeadline_.begin();
  if (oldest != byDeadline_.end() && *oldest == keep) ++oldest;
  if (oldest == byDeadline_.end()) return false;
  erase(datagrams_.find(*oldest));
  return true;
}

}  // namespace tamrinet::usernet::stack
