/*
 * Keeps the open connections under one mutex, as weak pointers keyed by rising ids, so being
 * listed does not keep a connection alive.
 */
#include "http/connection_tracker.hpp"

#include <vector>

namespace tamrinet::http {

std::uint64_t connectionTracker::add(std::weak_ptr<trackedConnection> connection) {
  std::lock_guard lock(mu_);
  std::uint64_t id = nextId_++;
  connections_.emplace(id, std::move(connection));
  return id;
}

void connectionTracker::remove(std::uint64_t id) {
  std::lock_guard lock(mu_);
  connections_.erase(id);
}

std::size_t connectionTracker::size() const {
  std::lock_guard lock(mu_);
  return connections_.size();
}

void connectionTracker::closeIdle() {
  std::vector<std::shared_ptr<trackedConnection>> live;
  {
    std::lock_guard lock(mu_);
    live.reserve(connections_.size());
    for (const auto& [id, weak] : connections_) {
      // Yields null for a connection whose destruction has begun but which has not yet removed
      // itself.
      if (auto c = weak.lock()) live.push_back(std::move(c));
    }
  }
  // Runs unlocked: dropping a last reference runs a destructor that may call remove(), which takes
  // the same mutex.
  for (const auto& c : live) c->closeIfIdle();
}

}  // namespace tamrinet::http
