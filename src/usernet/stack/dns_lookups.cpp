/*
 * Gives each waiting query an id, under which take() hands it back once, unless expire() removes
 * it first. Both containers hold the same ids, so a removal must touch both.
 */
#include "usernet/stack/dns_lookups.hpp"

#include <iterator>
#include <utility>

namespace tamrinet::usernet::stack {

std::optional<lookupId> dnsLookupTable::add(pendingDnsQuery query, dnsReplyTarget target,
                                            instant now) {
  if (pending_.size() >= maxPending) return std::nullopt;
  // After the counter wraps, 0 and ids still pending are skipped; with fewer than maxPending
  // entries a free id is soon found.
  do {
    ++lastId_;
  } while (lastId_ == 0 || pending_.count(lookupId(lastId_)) != 0);
  const lookupId id(lastId_);
  byDeadline_.push_back(id);
  pending_.emplace(id, entry{pending{std::move(query), target, now + timeout},
                             std::prev(byDeadline_.end())});
  return id;
}

std::optional<dnsLookupTable::pending> dnsLookupTable::take(lookupId id) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return std::nullopt;
  pending p = std::move(it->second.p);
  byDeadline_.erase(it->second.order);
  pending_.erase(it);
  return p;
}

std::size_t dnsLookupTable::expire(instant now,
                                   const std::function<void(const pending&)>& onExpired) {
  std::size_t expired = 0;
  while (!byDeadline_.empty()) {
    auto it = pending_.find(byDeadline_.front());
    if (it->second.p.deadline > now) break;
    byDeadline_.pop_front();
    // The callback gets a reference into the map, so the entry is erased only afterwards, and the
    // callback must not take() this id itself.
    if (onExpired) onExpired(it->second.p);
    pending_.erase(it);
    ++expired;
  }
  return expired;
}

std::optional<instant> dnsLookupTable::nextDeadline() const {
  if (byDeadline_.empty()) return std::nullopt;
  return pending_.find(byDeadline_.front())->second.p.deadline;
}

}  // namespace tamrinet::usernet::stack
