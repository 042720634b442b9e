// What the admin routes see of the tunnels: the one open now, with the relay's own figures, and
// the live captures. The relay registers its tunnel once it relays and takes it off before the
// VM slot is freed; that, and a status request, are the only times the lock is taken. The
// figures are atomics the relay adds to once per burst, beside the gateway's own counters.
// Lives as long as the server (handlers and tunnels refer to it).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "gateway/capture_readers.hpp"
#include "sessions/session_store.hpp"

namespace tamrinet::gateway {

// One tunnel's traffic, counted by the same rules as the gateway's counters.
struct tunnelFigures {
  std::atomic<std::uint64_t> framesFromGuest{0};
  std::atomic<std::uint64_t> bytesFromGuest{0};
  std::atomic<std::uint64_t> framesToGuest{0};
  std::atomic<std::uint64_t> bytesToGuest{0};
  std::atomic<std::uint64_t> framesDropped{0};
};

struct openTunnel {
  std::string session;  // the admitting session's ID, or "legacy"
  std::string origin;   // the page's Origin ("" when it sent none)
  std::string peer;     // the page's address
  sessions::instant startedAt;
  tunnelFigures figures;
};

class currentTunnel {
 public:
  void open(std::shared_ptr<const openTunnel> tunnel) {
    std::lock_guard lock(mu_);
    tunnel_ = std::move(tunnel);
  }
  void close() {
    std::lock_guard lock(mu_);
    tunnel_.reset();
  }
  std::shared_ptr<const openTunnel> get() const {
    std::lock_guard lock(mu_);
    return tunnel_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const openTunnel> tunnel_;
};

struct tunnelWatch {
  currentTunnel tunnel;
  captureReaders captures;
};

}  // namespace tamrinet::gateway
