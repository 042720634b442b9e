// One queue for every deadline of a network: a binary min-heap of (deadline, key) with lazy
// cancellation. Each key has at most one live deadline, kept in armed_; re-arming or cancelling
// leaves the old heap entry behind as stale, and stale entries are skipped when they reach the
// top, or dropped all at once when they outnumber the live ones. next() is O(1) (amortised over
// the skips), expire() visits only what is due.
//
// Owners with deadlines that often move later (a retransmission timer restarted by every ACK)
// keep the earlier entry armed and re-arm when it fires, so an ACK costs no heap operation.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "usernet/stack/instant.hpp"

namespace tamrinet::usernet::stack {

enum class timerKind : std::uint8_t { arp, reassembly, udpFlows, dnsLookups, tcp };

struct timerKey {
  timerKind kind = timerKind::arp;
  std::uint32_t id = 0;  // which one of its kind (a connection id for TCP)

  friend bool operator==(timerKey, timerKey) = default;
};

class timerQueue {
 public:
  // Arms key for `deadline`, replacing the deadline it had.
  void schedule(timerKey key, instant deadline) {
    instant& armed = armed_.try_emplace(pack(key), disarmed).first->second;
    if (armed == disarmed) ++live_;
    armed = deadline;
    heap_.push_back({deadline, key});
    std::push_heap(heap_.begin(), heap_.end(), later);
    if (heap_.size() > 2 * armed_.size() + 64) compact();
  }

  void cancel(timerKey key) {
    auto it = armed_.find(pack(key));
    if (it == armed_.end()) return;
    if (it->second != disarmed) --live_;
    armed_.erase(it);
  }

  std::optional<instant> armedAt(timerKey key) const {
    auto it = armed_.find(pack(key));
    if (it == armed_.end() || it->second == disarmed) return std::nullopt;
    return it->second;
  }

  std::optional<instant> next() const {
    dropStaleTop();
    if (heap_.empty()) return std::nullopt;
    return heap_.front().deadline;
  }

  // Disarms and returns, earliest first, one key that is due at `now`; nothing when none is.
  std::optional<timerKey> popDue(instant now) {
    dropStaleTop();
    if (heap_.empty() || heap_.front().deadline > now) return std::nullopt;
    timerKey key = heap_.front().key;
    std::pop_heap(heap_.begin(), heap_.end(), later);
    heap_.pop_back();
    // Disarmed but kept: the owner usually arms it again at once, and re-inserting the map's
    // node would allocate on every expiry. cancel() removes it for good.
    armed_[pack(key)] = disarmed;
    --live_;
    return key;
  }

  std::size_t size() const { return live_; }

 private:
  struct entry {
    instant deadline;
    timerKey key;
  };
  static constexpr instant disarmed = instant::min();
  static bool later(const entry& a, const entry& b) { return a.deadline > b.deadline; }
  static std::uint64_t pack(timerKey key) {
    return (std::uint64_t{static_cast<std::uint8_t>(key.kind)} << 32) | key.id;
  }
  bool live(const entry& e) const {
    auto it = armed_.find(pack(e.key));
    return it != armed_.end() && it->second == e.deadline;
  }
  void dropStaleTop() const {
    while (!heap_.empty() && !live(heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), later);
      heap_.pop_back();
    }
  }
  void compact() {
    std::vector<entry> kept;
    kept.reserve(armed_.size());
    for (const auto& [packed, deadline] : armed_) {
      if (deadline == disarmed) continue;
      kept.push_back({deadline, timerKey{static_cast<timerKind>(packed >> 32),
                                         static_cast<std::uint32_t>(packed)}});
    }
    heap_ = std::move(kept);
    std::make_heap(heap_.begin(), heap_.end(), later);
  }

  // Stale entries are dropped even from const next(): they carry no state anyone can see.
  mutable std::vector<entry> heap_;
  std::unordered_map<std::uint64_t, instant> armed_;  // disarmed keys stay until cancel()
  std::size_t live_ = 0;
};

}  // namespace tamrinet::usernet::stack
