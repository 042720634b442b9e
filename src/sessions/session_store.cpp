#include "sessions/session_store.hpp"

#include <utility>

#include "common/secure_equal.hpp"
#include "sessions/random_token.hpp"

namespace tamrinet::sessions {
namespace {

instant systemNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// CreatedAt plus a positive lifetime. The sum saturates at the last representable instant (year
// 2262) instead of wrapping into the past, which would expire a very long session at once.
instant expiryOf(instant createdAt, std::chrono::nanoseconds lifetime) {
  if (createdAt > instant::max() - lifetime) return instant::max();
  return createdAt + lifetime;
}

}  // namespace

sessionStore::sessionStore() : now_(systemNow) {}

sessionStore::sessionStore(clockFunction now) : now_(std::move(now)) {}

void sessionStore::pruneLocked(instant now) {
  std::erase_if(sessions_, [now](const auto& entry) { return entry.second.ExpiresAt <= now; });
}

common::result<session> sessionStore::create(std::string origin,
                                             std::chrono::nanoseconds lifetime) {
  if (lifetime <= std::chrono::nanoseconds::zero()) return common::fail("TTL must be positive");
  auto id = randomToken(12);
  if (!id) return common::fail(id.error());
  auto token = randomToken(32);
  if (!token) return common::fail(token.error());

  session created;
  created.ID = std::move(*id);
  created.Token = std::move(*token);
  created.Origin = std::move(origin);
  created.CreatedAt = now_();
  created.ExpiresAt = expiryOf(created.CreatedAt, lifetime);

  std::lock_guard lock(mu_);
  pruneLocked(created.CreatedAt);
  sessions_.insert_or_assign(created.ID, created);
  return created;
}

std::optional<session> sessionStore::authenticate(std::string_view token, std::string_view origin) {
  std::lock_guard lock(mu_);
  pruneLocked(now_());
  // Every token is compared in constant time, and the scan never stops early, so the time taken
  // tells nothing about how much of a guess was right.
  const session* found = nullptr;
  for (const auto& [id, candidate] : sessions_) {
    if (common::secureEqual(candidate.Token, token)) found = &candidate;
  }
  if (found == nullptr) return std::nullopt;
  if (!found->Origin.empty() && found->Origin != origin) return std::nullopt;
  return *found;
}

bool sessionStore::revoke(std::string_view id) {
  std::lock_guard lock(mu_);
  return sessions_.erase(std::string(id)) > 0;
}

std::size_t sessionStore::count() {
  std::lock_guard lock(mu_);
  pruneLocked(now_());
  return sessions_.size();
}

}  // namespace tamrinet::sessions
