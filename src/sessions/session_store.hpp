// The secure sessions of server mode, in memory only. A session is a short-lived grant that lets
// one browser page open the Ethernet tunnel with its random token. Expired sessions are removed
// lazily by the next create, authenticate or count; there is no timer.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.hpp"

namespace tamrinet::sessions {

// Wall-clock instant in UTC with nanosecond resolution; expiry is judged on the wall clock.
using instant = std::chrono::sys_time<std::chrono::nanoseconds>;

struct session {
  std::string ID;      // 12 random bytes, unpadded URL-safe base64 (16 characters)
  std::string Token;   // 32 random bytes, unpadded URL-safe base64 (43 characters); secret
  std::string Origin;  // bound page origin, compared byte for byte; empty = any origin
  instant ExpiresAt;
  instant CreatedAt;
};

class sessionStore {
 public:
  using clockFunction = std::function<instant()>;

  sessionStore();  // the system clock
  explicit sessionStore(clockFunction now);

  // Fails with "TTL must be positive" for a lifetime of zero or less, or with the random
  // source's error; nothing is stored then.
  common::result<session> create(std::string origin, std::chrono::nanoseconds lifetime);
  std::optional<session> authenticate(std::string_view token, std::string_view origin);
  bool revoke(std::string_view id);
  std::size_t count();

 private:
  void pruneLocked(instant now);

  std::mutex mu_;
  std::unordered_map<std::string, session> sessions_;  // by ID
  clockFunction now_;
};

}  // namespace tamrinet::sessions
