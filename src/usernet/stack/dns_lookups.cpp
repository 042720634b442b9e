#include "usernet/stack/dns_lookups.hpp"

#include <utility>

namespace tamrinet::usernet::stack {

std::optional<lookupId> dnsLookupTable::add(pendingDnsQuery query, dnsReplyTarget target,
                                            instant now) {
  if (pending_.size() >= maxPending) return std::nullopt;
  do {
    ++lastId_;
  } while (lastId_ == 0 || pending_.count(lookupId(lastId_)) != 0);
  pending_.emplace(lookupId(lastId_), pending{std::move(query), target, now + timeout});
  return lookupId(lastId_);
}

std::optional<dnsLookupTable::pending> dnsLookupTable::take(lookupId id) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return std::nullopt;
  pending p = std::move(it->second);
  pending_.erase(it);
  return p;
}

std::size_t dnsLookupTable::expire(instant now) {
  std::size_t expired = 0;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.deadline <= now) {
      it = pending_.erase(it);
      ++expired;
    } else {
      ++it;
    }
  }
  return expired;
}

std::optional<instant> dnsLookupTable::nextDeadline() const {
  std::optional<instant> earliest;
  for (auto& [id, p] : pending_)
    if (!earliest || p.deadline < *earliest) earliest = p.deadline;
  return earliest;
}

}  // namespace tamrinet::usernet::stack
