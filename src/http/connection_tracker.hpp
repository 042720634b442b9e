// The server's list of open connections, used by the graceful shutdown: once it begins, idle
// connections are closed and the shutdown waits until the list is empty (or its bound passes).
// A connection leaves the list when it ends or when a handler takes it over (WebSocket); taken
// connections are neither closed nor waited for.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace tamrinet::http {

class trackedConnection {
 public:
  virtual ~trackedConnection() = default;
  // Closes the connection if it is waiting for a request (HTTP/2: sends GOAWAY, so that it closes
  // once its open streams are done); may be called from any thread, and again.
  virtual void closeIfIdle() = 0;
};

class connectionTracker {
 public:
  // A burst of connections ended: at least half of those open at the high point since the
  // last call, and at least minimumDrain of them. Run on the thread that removed the last of
  // them, outside the lock; it should only hand work on (the allocator's freed memory back to
  // the system, say).
  static constexpr std::size_t minimumDrain = 256;
  void onDrained(std::function<void()> hook);

  std::uint64_t add(std::weak_ptr<trackedConnection> connection);
  void remove(std::uint64_t id);  // idempotent
  std::size_t size() const;

  // Asks every listed connection to close if idle. The lock is not held during the calls.
  void closeIdle();

  void beginShutdown() { shuttingDown_.store(true); }
  bool shuttingDown() const { return shuttingDown_.load(); }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::uint64_t, std::weak_ptr<trackedConnection>> connections_;
  std::uint64_t nextId_ = 1;  // 0 names no connection
  std::size_t highPoint_ = 0;  // most connections open since the last drain
  std::function<void()> onDrained_;
  std::atomic<bool> shuttingDown_{false};
};

}  // namespace tamrinet::http
