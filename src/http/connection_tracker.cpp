#include "http/connection_tracker.hpp"

#include <algorithm>
#include <vector>

namespace tamrinet::http {

void connectionTracker::onDrained(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  onDrained_ = std::move(hook);
}

std::uint64_t connectionTracker::add(std::weak_ptr<trackedConnection> connection) {
  std::lock_guard lock(mu_);
  std::uint64_t id = nextId_++;
  connections_.emplace(id, std::move(connection));
  highPoint_ = std::max(highPoint_, connections_.size());
  return id;
}

void connectionTracker::remove(std::uint64_t id) {
  std::function<void()> drained;
  {
    std::lock_guard lock(mu_);
    connections_.erase(id);
    const std::size_t open = connections_.size();
    if (onDrained_ && open <= highPoint_ / 2 && highPoint_ - open >= minimumDrain) {
      highPoint_ = open;
      drained = onDrained_;
    }
  }
  if (drained) drained();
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
