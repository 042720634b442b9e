// The tunnels in progress, so that server shutdown can end them before the I/O context goes:
// a tunnel's coroutines and its device must be gone before the threads that run them stop.
//
// Each tunnel registers a function that ends it from any thread (it posts to the tunnel's own
// strand). endAll(false) asks for the ordinary ending (log line, orderly close); endAll(true)
// drops the connections at once so that orderly closes still waiting for a browser return.
// A tunnel that registers after endAll is ended at once in the same way.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace tamrinet::gateway {

class liveTunnels {
 public:
  using endFunction = std::function<void(bool force)>;

  std::uint64_t add(endFunction end) {
    std::unique_lock lock(mu_);
    std::uint64_t id = ++next_;
    tunnels_.emplace(id, end);
    if (!ending_) return id;
    bool force = force_;
    lock.unlock();
    end(force);
    return id;
  }

  void remove(std::uint64_t id) {
    std::lock_guard lock(mu_);
    tunnels_.erase(id);
  }

  void endAll(bool force) {
    std::map<std::uint64_t, endFunction> copy;
    {
      std::lock_guard lock(mu_);
      ending_ = true;
      force_ = force_ || force;
      copy = tunnels_;
    }
    for (auto& [id, end] : copy) end(force);
  }

  bool empty() const {
    std::lock_guard lock(mu_);
    return tunnels_.empty();
  }

 private:
  mutable std::mutex mu_;
  std::map<std::uint64_t, endFunction> tunnels_;
  std::uint64_t next_ = 0;
  bool ending_ = false;
  bool force_ = false;
};

}  // namespace tamrinet::gateway
