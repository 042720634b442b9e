/*
 * Finds flows by key or id and keeps the ids in order of activity, so eviction and expiry both
 * take the list's front. The three containers must change together, since at() throws for a listed
 * id without an entry. The order matches lastActivity only while now never goes back.
 */
#include "usernet/stack/udp_flows.hpp"

namespace tamrinet::usernet::stack {

udpFlowTable::opened udpFlowTable::open(const udpFlowKey& key, instant now) {
  opened result;
  if (auto it = byKey_.find(key); it != byKey_.end()) {
    result.id = it->second;
    touch(result.id, now);
    return result;
  }
  if (flows_.size() == maxFlows) {
    result.evicted = byActivity_.front();
    remove(*result.evicted);
  }
  result.id = nextId();
  result.isNew = true;
  byActivity_.push_back(result.id);
  flows_.emplace(result.id, entry{flow{key, now}, std::prev(byActivity_.end())});
  byKey_.emplace(key, result.id);
  return result;
}

const udpFlowTable::flow* udpFlowTable::find(udpFlowId id) const {
  auto it = flows_.find(id);
  return it == flows_.end() ? nullptr : &it->second.f;
}

bool udpFlowTable::touch(udpFlowId id, instant now) {
  auto it = flows_.find(id);
  if (it == flows_.end()) return false;
  it->second.f.lastActivity = now;
  // Moves the list node itself, so the iterator stored in the entry stays valid.
  byActivity_.splice(byActivity_.end(), byActivity_, it->second.order);
  return true;
}

bool udpFlowTable::remove(udpFlowId id) {
  auto it = flows_.find(id);
  if (it == flows_.end()) return false;
  // The key and the list position are read from the flows_ entry, so that entry goes last.
  byKey_.erase(it->second.f.key);
  byActivity_.erase(it->second.order);
  flows_.erase(it);
  return true;
}

std::vector<udpFlowId> udpFlowTable::expire(instant now) {
  std::vector<udpFlowId> ended;
  while (!byActivity_.empty()) {
    udpFlowId id = byActivity_.front();
    if (flows_.at(id).f.lastActivity + idleTimeout > now) break;
    remove(id);
    ended.push_back(id);
  }
  return ended;
}

std::optional<instant> udpFlowTable::nextDeadline() const {
  if (byActivity_.empty()) return std::nullopt;
  return flows_.at(byActivity_.front()).f.lastActivity + idleTimeout;
}

udpFlowId udpFlowTable::nextId() {
  // Skips 0 after wrap-around and ids still live; a free one turns up because at most maxFlows are
  // taken.
  do {
    ++lastId_;
  } while (lastId_ == 0 || flows_.count(udpFlowId(lastId_)) != 0);
  return udpFlowId(lastId_);
}

}  // namespace tamrinet::usernet::stack
