#include "sessions/session_store.hpp"

#include <algorithm>
#include <utility>

#include "common/secure_equal.hpp"
#include "sessions/random_bytes.hpp"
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

sessionStore::sessionStore() : sessionStore(systemNow) {}

sessionStore::sessionStore(clockFunction now) : now_(std::move(now)) {
  if (auto filled = fillRandom(key_); !filled) keyFailure_ = filled.error();
}

void sessionStore::removeLocked(std::unordered_map<std::string, entry>::iterator it) {
  auto [first, last] = byToken_.equal_range(it->second.tokenHash);
  for (auto t = first; t != last; ++t) {
    if (t->second == it->first) {
      byToken_.erase(t);
      break;
    }
  }
  byExpiry_.erase(it->second.expiry);
  sessions_.erase(it);
}

// Only the sessions that expire are visited: the index holds them earliest first.
void sessionStore::pruneLocked(instant now) {
  while (!byExpiry_.empty() && byExpiry_.begin()->first <= now) {
    removeLocked(sessions_.find(byExpiry_.begin()->second));
  }
}

common::result<session> sessionStore::create(std::string origin,
                                             std::chrono::nanoseconds lifetime) {
  if (lifetime <= std::chrono::nanoseconds::zero()) return common::fail("TTL must be positive");
  if (keyFailure_) return common::fail(*keyFailure_);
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
  const std::uint64_t tokenHash = sipHash24(key_, created.Token);

  std::lock_guard lock(mu_);
  pruneLocked(created.CreatedAt);
  if (auto old = sessions_.find(created.ID); old != sessions_.end()) removeLocked(old);
  if (sessions_.size() >= maxLiveSessions) return common::fail("too many live sessions");
  auto expiry = byExpiry_.emplace(created.ExpiresAt, created.ID);
  byToken_.emplace(tokenHash, created.ID);
  sessions_.emplace(created.ID, entry{created, tokenHash, expiry});
  return created;
}

std::optional<session> sessionStore::authenticate(std::string_view token, std::string_view origin) {
  const std::uint64_t tokenHash = sipHash24(key_, token);
  std::lock_guard lock(mu_);
  pruneLocked(now_());
  // The keyed hash finds the candidates (one, but for a collision); each is compared in
  // constant time, every one of them, so the time taken tells nothing of a guess.
  const session* found = nullptr;
  auto [first, last] = byToken_.equal_range(tokenHash);
  for (auto it = first; it != last; ++it) {
    const session& candidate = sessions_.at(it->second).value;
    if (common::secureEqual(candidate.Token, token)) found = &candidate;
  }
  if (found == nullptr) return std::nullopt;
  if (!found->Origin.empty() && found->Origin != origin) return std::nullopt;
  return *found;
}

bool sessionStore::revoke(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(std::string(id));
  if (it == sessions_.end()) return false;
  removeLocked(it);
  return true;
}

std::vector<sessionListing> sessionStore::list() {
  std::vector<sessionListing> out;
  {
    std::lock_guard lock(mu_);
    pruneLocked(now_());
    out.reserve(sessions_.size());
    for (const auto& [id, stored] : sessions_) {
      const session& s = stored.value;
      out.push_back({s.ID, s.Origin, s.CreatedAt, s.ExpiresAt});
    }
  }
  std::sort(out.begin(), out.end(), [](const sessionListing& a, const sessionListing& b) {
    return a.CreatedAt != b.CreatedAt ? a.CreatedAt < b.CreatedAt : a.ID < b.ID;
  });
  return out;
}

std::size_t sessionStore::count() {
  std::lock_guard lock(mu_);
  pruneLocked(now_());
  return sessions_.size();
}

}  // namespace tamrinet::sessions
