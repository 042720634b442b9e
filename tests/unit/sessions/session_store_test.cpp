#include "sessions/session_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sessions/random_token.hpp"

namespace tamrinet::sessions {
namespace {

using namespace std::chrono_literals;

// A store whose clock the test moves by hand.
class SessionStoreTest : public ::testing::Test {
 protected:
  instant now_ = instant{} + std::chrono::sys_days{std::chrono::year{2024} / 5 / 1}.time_since_epoch();
  sessionStore store_{[this] { return now_; }};

  session create(std::string origin, std::chrono::nanoseconds lifetime) {
    auto s = store_.create(std::move(origin), lifetime);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return s.value_or(session{});
  }
};

bool urlSafeAlphabet(const std::string& text) {
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

TEST_F(SessionStoreTest, CreateFillsTheRecord) {
  session s = create("https://app.example", 10min);
  EXPECT_EQ(s.ID.size(), 16u);
  EXPECT_EQ(s.Token.size(), 43u);
  EXPECT_TRUE(urlSafeAlphabet(s.ID)) << s.ID;
  EXPECT_TRUE(urlSafeAlphabet(s.Token)) << s.Token;
  EXPECT_EQ(s.Origin, "https://app.example");
  EXPECT_EQ(s.CreatedAt, now_);
  EXPECT_EQ(s.ExpiresAt, now_ + 10min);
  EXPECT_EQ(store_.count(), 1u);

  auto found = store_.authenticate(s.Token, "https://app.example");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->ID, s.ID);
  EXPECT_EQ(found->ExpiresAt, s.ExpiresAt);
}

TEST_F(SessionStoreTest, LifetimeMustBePositive) {
  for (std::chrono::nanoseconds lifetime : {0ns, std::chrono::nanoseconds(-1s), std::chrono::nanoseconds::min()}) {
    auto s = store_.create("", lifetime);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), "TTL must be positive");
  }
  EXPECT_EQ(store_.count(), 0u);
}

TEST_F(SessionStoreTest, ExpiresExactlyAtExpiresAt) {
  session s = create("", 10s);
  now_ += 10s - 1ns;
  EXPECT_TRUE(store_.authenticate(s.Token, "").has_value());
  EXPECT_EQ(store_.count(), 1u);
  now_ += 1ns;
  EXPECT_FALSE(store_.authenticate(s.Token, "").has_value());
  EXPECT_EQ(store_.count(), 0u);
}

TEST_F(SessionStoreTest, OneNanosecondLifetime) {
  session s = create("", 1ns);
  EXPECT_EQ(store_.count(), 1u);  // the clock has not moved
  now_ += 1ns;
  EXPECT_FALSE(store_.authenticate(s.Token, "").has_value());
  EXPECT_EQ(store_.count(), 0u);
}

TEST_F(SessionStoreTest, ExpiryFollowsTheWallClock) {
  session s = create("", 1min);
  now_ += 2min;
  EXPECT_EQ(store_.count(), 0u);  // pruned
  now_ -= 2min;                   // moving the clock back does not revive it
  EXPECT_FALSE(store_.authenticate(s.Token, "").has_value());
}

TEST_F(SessionStoreTest, ListShowsTheLiveSessionsOldestFirst) {
  session first = create("https://a.example", 1min);
  now_ += 1s;
  session second = create("", 10min);
  create("", 2s);
  now_ += 2s;  // the third has expired
  const std::vector<sessionListing> listed = store_.list();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].ID, first.ID);
  EXPECT_EQ(listed[0].Origin, "https://a.example");
  EXPECT_EQ(listed[0].CreatedAt, first.CreatedAt);
  EXPECT_EQ(listed[0].ExpiresAt, first.ExpiresAt);
  EXPECT_EQ(listed[1].ID, second.ID);
  EXPECT_EQ(store_.count(), 2u);
}

TEST_F(SessionStoreTest, CreatePrunesExpiredSessions) {
  session old = create("", 1s);
  now_ += 1s;
  create("", 1min);
  now_ -= 1s;  // were old still stored, it would count again now
  EXPECT_EQ(store_.count(), 1u);
  EXPECT_FALSE(store_.authenticate(old.Token, "").has_value());
}

TEST_F(SessionStoreTest, OriginBinding) {
  session bound = create("https://app.example", 1min);
  session open = create("", 1min);
  struct testCase {
    std::string origin;
    bool boundAccepts;
  };
  const testCase cases[] = {
      {"https://app.example", true},
      {"https://APP.example", false},
      {"HTTPS://app.example", false},
      {"https://app.example/", false},
      {"https://app.example:443", false},
      {"https://app.exampl", false},
      {"", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store_.authenticate(bound.Token, c.origin).has_value(), c.boundAccepts) << c.origin;
    EXPECT_TRUE(store_.authenticate(open.Token, c.origin).has_value()) << c.origin;
  }
}

TEST_F(SessionStoreTest, TokenMustMatchExactly) {
  session s = create("", 1min);
  for (const std::string& wrong :
       {std::string(), s.ID, s.Token.substr(1), s.Token + "x", s.Token.substr(0, 42) + "."}) {
    EXPECT_FALSE(store_.authenticate(wrong, "").has_value()) << wrong;
  }
}

TEST_F(SessionStoreTest, RevokeByIdOnly) {
  session a = create("", 1min);
  session b = create("", 1min);
  EXPECT_FALSE(store_.revoke(""));
  EXPECT_FALSE(store_.revoke(a.Token));
  EXPECT_FALSE(store_.revoke(a.ID.substr(1)));
  EXPECT_TRUE(store_.revoke(a.ID));
  EXPECT_FALSE(store_.revoke(a.ID));
  EXPECT_FALSE(store_.authenticate(a.Token, "").has_value());
  EXPECT_TRUE(store_.authenticate(b.Token, "").has_value());
  EXPECT_EQ(store_.count(), 1u);
}

TEST_F(SessionStoreTest, RevokeFindsExpiredButUnprunedAndDoesNotPrune) {
  session shortLived = create("", 1s);
  session other = create("", 1s);
  session longLived = create("", 1h);
  now_ += 5s;
  EXPECT_TRUE(store_.revoke(shortLived.ID));  // expired, but still stored

  // Revoke did not prune: with the clock back, the other expired session is still there.
  now_ -= 5s;
  EXPECT_EQ(store_.count(), 2u);

  now_ += 5s;
  EXPECT_EQ(store_.count(), 1u);  // count prunes it
  EXPECT_FALSE(store_.revoke(other.ID));
  EXPECT_TRUE(store_.revoke(longLived.ID));
}

TEST_F(SessionStoreTest, ExpiryNearTheEndOfTimeSaturates) {
  now_ = instant::max() - 1s;
  session s = create("", 1h);
  EXPECT_EQ(s.ExpiresAt, instant::max());
  EXPECT_GT(s.ExpiresAt, s.CreatedAt);
  EXPECT_TRUE(store_.authenticate(s.Token, "").has_value());

  now_ = instant{};
  session longest = create("", std::chrono::nanoseconds::max());
  EXPECT_EQ(longest.ExpiresAt, instant::max());
  EXPECT_EQ(store_.count(), 2u);
}

TEST(SessionStore, SystemClockAndUniqueSecrets) {
  sessionStore store;
  std::set<std::string> ids;
  std::set<std::string> tokens;
  for (int i = 0; i < 50; ++i) {
    auto s = store.create("", 1h);
    ASSERT_TRUE(s.has_value());
    ids.insert(s->ID);
    tokens.insert(s->Token);
    auto now = std::chrono::system_clock::now();
    EXPECT_LE(s->CreatedAt, now);
    EXPECT_GT(s->CreatedAt, now - 1h);
  }
  EXPECT_EQ(ids.size(), 50u);
  EXPECT_EQ(tokens.size(), 50u);
  EXPECT_EQ(store.count(), 50u);
}

TEST(SessionStore, ConcurrentUse) {
  sessionStore store;
  constexpr int threads = 4;
  constexpr int perThread = 100;
  std::atomic<int> authenticated{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < perThread; ++i) {
        auto s = store.create("https://o.example", 1h);
        if (!s) continue;
        if (store.authenticate(s->Token, "https://o.example")) ++authenticated;
        store.count();
        if (i % 2 == 0) store.revoke(s->ID);
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(authenticated.load(), threads * perThread);
  EXPECT_EQ(store.count(), static_cast<std::size_t>(threads * perThread / 2));
}

TEST_F(SessionStoreTest, LiveSessionsAreCappedAndExpiredOnesMakeRoom) {
  std::vector<session> made;
  for (std::size_t i = 0; i < sessionStore::maxLiveSessions; ++i) {
    made.push_back(create("", i < 10 ? 1min : 1h));
  }
  auto refused = store_.create("", 1h);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "too many live sessions");
  EXPECT_EQ(store_.count(), sessionStore::maxLiveSessions);

  // Revoking one makes room for one; so does expiry, for as many as expired.
  EXPECT_TRUE(store_.revoke(made.back().ID));
  EXPECT_TRUE(store_.create("", 1h).has_value());
  EXPECT_FALSE(store_.create("", 1h).has_value());
  now_ += 1min;
  EXPECT_EQ(store_.count(), sessionStore::maxLiveSessions - 10);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(store_.create("", 1h).has_value());
  EXPECT_FALSE(store_.create("", 1h).has_value());
  // Every live token still finds its own session among them all, and the expired ones none.
  for (std::size_t i = 0; i < made.size() - 1; ++i) {
    auto found = store_.authenticate(made[i].Token, "");
    ASSERT_EQ(found.has_value(), i >= 10) << i;
    if (found) EXPECT_EQ(found->ID, made[i].ID);
  }
}

TEST_F(SessionStoreTest, ExpiryOrderNotCreationOrderDecidesWhatIsPruned) {
  const session longLived = create("", 1h);
  const session shortLived = create("", 1min);
  const session middle = create("", 30min);
  now_ += 1min;
  EXPECT_EQ(store_.count(), 2u);
  EXPECT_FALSE(store_.authenticate(shortLived.Token, ""));
  EXPECT_TRUE(store_.authenticate(longLived.Token, ""));
  now_ += 29min;
  EXPECT_FALSE(store_.authenticate(middle.Token, ""));
  EXPECT_TRUE(store_.authenticate(longLived.Token, ""));
  // A revoked session leaves its place in the expiry order too: nothing is pruned twice.
  EXPECT_TRUE(store_.revoke(longLived.ID));
  now_ += 2h;
  EXPECT_EQ(store_.count(), 0u);
}

TEST(SipHash, ReferenceVectors) {
  // The SipHash-2-4 paper's test key (bytes 0 to 15) over messages of bytes 0 to n-1.
  tokenHashKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  std::string message;
  for (int i = 0; i < 15; ++i) message.push_back(static_cast<char>(i));
  EXPECT_EQ(sipHash24(key, ""), 0x726fdb47dd0e0e31ull);
  EXPECT_EQ(sipHash24(key, message), 0xa129ca6149be45e5ull);
  EXPECT_EQ(sipHash24(key, message.substr(0, 8)), 0x93f5f5799a932462ull);
}

TEST(RandomToken, LengthsAndAlphabet) {
  struct testCase {
    std::size_t bytes;
    std::size_t characters;
  };
  for (auto c : {testCase{0, 0}, testCase{1, 2}, testCase{12, 16}, testCase{32, 43},
                 testCase{1000, 1334}}) {
    auto token = randomToken(c.bytes);
    ASSERT_TRUE(token.has_value()) << token.error().message();
    EXPECT_EQ(token->size(), c.characters);
    EXPECT_TRUE(urlSafeAlphabet(*token));
  }
}

}  // namespace
}  // namespace tamrinet::sessions
