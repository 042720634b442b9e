// A small sorted set of disjoint sequence ranges [left, right): the out-of-order data a
// connection holds, or the blocks the guest has selectively acknowledged. Adjacent and
// overlapping ranges merge. Bounded: at most maxRanges ranges; a range that would exceed it is
// refused (the peer retransmits, as for any lost segment).
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "usernet/stack/tcp_seq.hpp"

namespace tamrinet::usernet::stack {

struct seqRange {
  tcpSeq left;
  tcpSeq right;

  std::uint32_t length() const { return seqDistance(left, right); }
  friend bool operator==(const seqRange&, const seqRange&) = default;
};

class seqRanges {
 public:
  static constexpr std::size_t maxRanges = 32;

  // Adds [left, right); false when it needed a range beyond the bound (nothing changed then).
  bool add(tcpSeq left, tcpSeq right) {
    if (!(left < right)) return true;
    std::size_t i = 0;
    while (i < ranges_.size() && ranges_[i].right < left) ++i;
    std::size_t j = i;
    while (j < ranges_.size() && ranges_[j].left <= right) {
      left = seqMin(left, ranges_[j].left);
      right = seqMax(right, ranges_[j].right);
      ++j;
    }
    if (i == j && ranges_.size() >= maxRanges) return false;
    ranges_.erase(ranges_.begin() + static_cast<std::ptrdiff_t>(i),
                  ranges_.begin() + static_cast<std::ptrdiff_t>(j));
    ranges_.insert(ranges_.begin() + static_cast<std::ptrdiff_t>(i), seqRange{left, right});
    return true;
  }

  // Whether add(left, right) would succeed.
  bool canAdd(tcpSeq left, tcpSeq right) const {
    if (ranges_.size() < maxRanges || !(left < right)) return true;
    // Full: only a range that touches one held already merges into it.
    for (const seqRange& r : ranges_) {
      if (!(r.right < left) && r.left <= right) return true;
    }
    return false;
  }

  // Forgets everything below `edge`.
  void trimBelow(tcpSeq edge) {
    std::size_t drop = 0;
    while (drop < ranges_.size() && ranges_[drop].right <= edge) ++drop;
    ranges_.erase(ranges_.begin(), ranges_.begin() + static_cast<std::ptrdiff_t>(drop));
    if (!ranges_.empty() && ranges_.front().left < edge) ranges_.front().left = edge;
  }

  // The range that contains seq, if any.
  std::optional<seqRange> containing(tcpSeq seq) const {
    for (const seqRange& r : ranges_) {
      if (r.left <= seq && seq < r.right) return r;
      if (seq < r.left) break;
    }
    return std::nullopt;
  }

  // The first range starting at or after seq.
  std::optional<seqRange> firstFrom(tcpSeq seq) const {
    for (const seqRange& r : ranges_) {
      if (r.left >= seq) return r;
    }
    return std::nullopt;
  }

  std::uint32_t totalLength() const {
    std::uint32_t n = 0;
    for (const seqRange& r : ranges_) n += r.length();
    return n;
  }
  std::optional<tcpSeq> highest() const {
    if (ranges_.empty()) return std::nullopt;
    return ranges_.back().right;
  }
  const std::vector<seqRange>& ranges() const { return ranges_; }
  bool empty() const { return ranges_.empty(); }
  void clear() {
    ranges_.clear();
    ranges_.shrink_to_fit();
  }

 private:
  std::vector<seqRange> ranges_;
};

}  // namespace tamrinet::usernet::stack
