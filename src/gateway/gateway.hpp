// The one central record of server mode: the configuration the request handlers need, the
// session store, the single VM slot and the traffic counters.
//
// Invariants: created before the server accepts its first connection and kept until the process
// ends; every field except the four atomics is set by the constructor and read without a lock
// afterwards; `active` is claimed by compare-and-swap from false to true and released on every way
// out of a tunnel; the counters only grow (modulo 2^64) and are never reset.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>

#include "gateway/server_settings.hpp"
#include "sessions/session_store.hpp"
#include "tunnel/packet_policy.hpp"

namespace tamrinet::gateway {

struct gateway {
  gateway(const serverSettings& settings, sessions::sessionStore& store)
      : backend(settings.backend),
        tapName(settings.tapName),
        legacyToken(settings.legacyToken),
        allowQuery(settings.allowQuery),
        adminToken(settings.adminToken),
        defaultTTL(settings.defaultTTL),
        maxTTL(settings.maxTTL),
        sessions(store),
        policy(settings.policy),
        maxSessionBytes(settings.maxSessionBytes),
        allowOrigins(settings.allowOrigins) {}

  gateway(const gateway&) = delete;
  gateway& operator=(const gateway&) = delete;

  const std::string backend;
  const std::string tapName;
  const std::string legacyToken;  // empty when none
  const bool allowQuery;
  const std::string adminToken;  // empty when none
  const std::chrono::nanoseconds defaultTTL;
  const std::chrono::nanoseconds maxTTL;
  sessions::sessionStore& sessions;
  std::atomic<bool> active{false};                  // the VM slot is taken
  std::atomic<std::uint64_t> bytesFromGuest{0};     // guest frame bytes the device accepted
  std::atomic<std::uint64_t> bytesToGuest{0};       // frame bytes the browser connection accepted
  std::atomic<std::uint64_t> framesDropped{0};      // frames and messages not forwarded
  const tunnel::packetPolicy policy;
  const std::uint64_t maxSessionBytes;  // both directions together; 0 disables
  const std::set<std::string> allowOrigins;  // origins allowed the legacy token; empty = any
};

}  // namespace tamrinet::gateway
