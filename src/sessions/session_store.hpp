// The secure sessions of server mode, in memory only. A session is a short-lived grant that lets
// one browser page open the Ethernet tunnel with its random token. Expired sessions are removed
// lazily by the next create, authenticate or count; there is no timer.
//
// The operations that anyone may cause (authenticate on every upgrade, count on every /health
// and /metrics) cost the same however many sessions are live: a token is found through a keyed
// hash of it (SipHash with a random key of this process), its one or few candidates compared
// in constant time; expired sessions are found in order of expiry, so pruning visits only those
// that are removed. The number of live sessions is bounded (maxLiveSessions).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"
#include "sessions/token_hash.hpp"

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

// What may be shown of a session: everything but its token.
struct sessionListing {
  std::string ID;
  std::string Origin;
  instant CreatedAt;
  instant ExpiresAt;
};

class sessionStore {
 public:
  using clockFunction = std::function<instant()>;

  // Live sessions at most. A trusted application makes one per page it serves; ten thousand
  // within a session's lifetime (up to an hour) is far beyond that, and holds a few megabytes.
  // An administrator client that makes more has lost count of its own: it is refused rather
  // than the gateway's memory growing without end.
  static constexpr std::size_t maxLiveSessions = 10000;

  sessionStore();  // the system clock
  explicit sessionStore(clockFunction now);

  // Fails with "TTL must be positive" for a lifetime of zero or less, with "too many live
  // sessions" at maxLiveSessions, or with the random source's error; nothing is stored then.
  common::result<session> create(std::string origin, std::chrono::nanoseconds lifetime);
  std::optional<session> authenticate(std::string_view token, std::string_view origin);
  bool revoke(std::string_view id);
  std::size_t count();
  // The live sessions (expired ones removed first), oldest first.
  std::vector<sessionListing> list();

 private:
  using expiryIndex = std::multimap<instant, std::string>;  // expiry -> ID
  struct entry {
    session value;
    std::uint64_t tokenHash = 0;
    expiryIndex::iterator expiry;
  };

  void pruneLocked(instant now);
  void removeLocked(std::unordered_map<std::string, entry>::iterator it);

  std::mutex mu_;
  std::unordered_map<std::string, entry> sessions_;         // by ID
  std::unordered_multimap<std::uint64_t, std::string> byToken_;  // keyed hash of the token -> ID
  expiryIndex byExpiry_;
  tokenHashKey key_{};
  std::optional<common::error> keyFailure_;  // the random source failed: no session is made
  clockFunction now_;
};

}  // namespace tamrinet::sessions
