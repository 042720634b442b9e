#include "usernet/stack/timer_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <utility>
#include <vector>

namespace tamrinet::usernet::stack {

// Readable failures: "tcp 7" rather than the key's bytes.
static void PrintTo(timerKey key, std::ostream* out) {
  const char* names[] = {"arp", "reassembly", "udpFlows", "dnsLookups", "tcp"};
  *out << names[static_cast<int>(key.kind)] << ' ' << key.id;
}

namespace {

using namespace std::chrono_literals;

constexpr timerKey arpKey{timerKind::arp, 0};
constexpr timerKey udpKey{timerKind::udpFlows, 0};
constexpr timerKey dnsKey{timerKind::dnsLookups, 0};

timerKey tcpKey(std::uint32_t id) { return {timerKind::tcp, id}; }

// Everything due at `now`, in the order popDue gives it.
std::vector<timerKey> popAllDue(timerQueue& timers, instant now) {
  std::vector<timerKey> due;
  while (auto key = timers.popDue(now)) due.push_back(*key);
  return due;
}

TEST(timerQueue, keysExpireInDeadlineOrderAndOnlyWhenDue) {
  timerQueue timers;
  EXPECT_FALSE(timers.next());
  EXPECT_FALSE(timers.popDue(1000s));

  timers.schedule(tcpKey(7), 30s);
  timers.schedule(arpKey, 10s);
  timers.schedule(dnsKey, 40s);
  timers.schedule(udpKey, 20s);
  EXPECT_EQ(timers.next(), instant(10s));
  EXPECT_EQ(timers.size(), 4u);

  EXPECT_TRUE(popAllDue(timers, 10s - 1ns).empty()) << "nothing is due before its deadline";
  EXPECT_EQ(popAllDue(timers, 10s), std::vector<timerKey>{arpKey}) << "due exactly at it";
  EXPECT_EQ(popAllDue(timers, 35s), (std::vector<timerKey>{udpKey, tcpKey(7)}));
  EXPECT_EQ(timers.next(), instant(40s));
  EXPECT_EQ(timers.armedAt(dnsKey), instant(40s));
  EXPECT_FALSE(timers.armedAt(arpKey)) << "a popped key is disarmed";
  EXPECT_EQ(popAllDue(timers, 1000s), std::vector<timerKey>{dnsKey});
  EXPECT_FALSE(timers.next());
  EXPECT_EQ(timers.size(), 0u);
}

// What fired, and when, while a clock walks through every second up to `until`.
std::vector<std::pair<timerKey, instant>> walk(timerQueue& timers, instant until) {
  std::vector<std::pair<timerKey, instant>> fired;
  for (instant now = 0s; now <= until; now += 1s)
    for (timerKey key : popAllDue(timers, now)) fired.emplace_back(key, now);
  return fired;
}

TEST(timerQueue, reArmingMovesTheDeadlineEitherWayAndTheKeyFiresOnce) {
  struct step {
    const char* name;
    std::vector<instant> deadlines;  // armed one after the other; the last one counts
  };
  const step steps[] = {
      {"later", {10s, 50s}},
      {"earlier", {50s, 10s}},
      {"back to a deadline it had", {10s, 50s, 10s}},
      {"the same deadline again", {20s, 20s, 20s}},
      {"later, then earlier than both", {20s, 60s, 5s}},
      {"to the neighbour's deadline", {10s, 30s}},
  };
  for (const auto& s : steps) {
    timerQueue timers;
    timers.schedule(udpKey, 30s);  // a neighbour that must keep its own deadline
    for (instant at : s.deadlines) timers.schedule(arpKey, at);
    const instant last = s.deadlines.back();
    EXPECT_EQ(timers.armedAt(arpKey), last) << s.name;
    EXPECT_EQ(timers.next(), std::min(last, instant(30s))) << s.name;

    auto fired = walk(timers, 100s);
    std::vector<std::pair<timerKey, instant>> expected{{arpKey, last}, {udpKey, 30s}};
    if (last > 30s) std::swap(expected[0], expected[1]);
    if (last == 30s) {
      // Same deadline: either order is right.
      ASSERT_EQ(fired.size(), 2u) << s.name;
      if (fired[0].first == udpKey) std::swap(fired[0], fired[1]);
    }
    EXPECT_EQ(fired, expected) << s.name;
    EXPECT_FALSE(timers.next()) << s.name << ": stale entries left behind";
  }
}

TEST(timerQueue, aPoppedKeyArmedAgainFiresAgainOnlyAtItsNewDeadline) {
  // A table re-arms its key from its own expiry, while the entry it had may still be in the heap.
  timerQueue timers;
  timers.schedule(arpKey, 20s);
  timers.schedule(arpKey, 10s);  // the entry at 20 s stays behind, stale
  ASSERT_EQ(popAllDue(timers, 10s), std::vector<timerKey>{arpKey});
  timers.schedule(arpKey, 20s);  // the same deadline as the stale entry
  EXPECT_TRUE(popAllDue(timers, 19s).empty());
  EXPECT_EQ(popAllDue(timers, 20s), std::vector<timerKey>{arpKey}) << "once, not twice";
  EXPECT_FALSE(timers.next());
}

TEST(timerQueue, aCancelledKeyNeverFiresAndOthersKeepTheirs) {
  timerQueue timers;
  // The same id under another kind is another key.
  timers.schedule(tcpKey(0), 10s);
  timers.schedule(arpKey, 10s);
  timers.schedule(tcpKey(1), 20s);
  timers.schedule(udpKey, 30s);

  timers.cancel(arpKey);
  timers.cancel(tcpKey(1));
  timers.cancel(dnsKey);  // never armed: nothing happens
  EXPECT_FALSE(timers.armedAt(arpKey));
  EXPECT_EQ(timers.armedAt(tcpKey(0)), instant(10s));
  EXPECT_EQ(timers.size(), 2u);
  EXPECT_EQ(timers.next(), instant(10s));
  EXPECT_EQ(popAllDue(timers, 25s), std::vector<timerKey>{tcpKey(0)});
  EXPECT_EQ(timers.next(), instant(30s)) << "the cancelled 20 s entry is skipped";

  // Armed again after a cancel, a key fires at its new deadline only.
  timers.schedule(tcpKey(1), 40s);
  timers.cancel(udpKey);
  EXPECT_EQ(timers.next(), instant(40s));
  EXPECT_TRUE(popAllDue(timers, 39s).empty());
  EXPECT_EQ(popAllDue(timers, 40s), std::vector<timerKey>{tcpKey(1)});
  EXPECT_FALSE(timers.next());
}

// A model of the queue: each key's one deadline.
class modelQueue {
 public:
  void schedule(timerKey key, instant at) { armed_[pack(key)] = {key, at}; }
  void cancel(timerKey key) { armed_.erase(pack(key)); }
  std::optional<instant> next() const {
    std::optional<instant> earliest;
    for (const auto& [packed, armed] : armed_)
      if (!earliest || armed.second < *earliest) earliest = armed.second;
    return earliest;
  }
  // The deadline `key` had, removing it; nothing when it was not armed.
  std::optional<instant> take(timerKey key) {
    auto it = armed_.find(pack(key));
    if (it == armed_.end()) return std::nullopt;
    instant at = it->second.second;
    armed_.erase(it);
    return at;
  }
  std::size_t size() const { return armed_.size(); }

 private:
  static std::uint64_t pack(timerKey key) {
    return (std::uint64_t{static_cast<std::uint8_t>(key.kind)} << 32) | key.id;
  }
  std::map<std::uint64_t, std::pair<timerKey, instant>> armed_;
};

// Many keys armed, re-armed and cancelled at random, checked against the model at every step.
// Re-arming far more often than keys fire piles up stale entries, so compaction runs many
// times; ids near the top of 32 bits check that it rebuilds each key whole.
TEST(timerQueue, manyKeysAgreeWithAModelThroughCompactions) {
  std::mt19937 random(20261216);
  const timerKind kinds[] = {timerKind::arp, timerKind::reassembly, timerKind::udpFlows,
                             timerKind::dnsLookups, timerKind::tcp};
  auto anyKey = [&] {
    timerKind kind = kinds[random() % 5];
    if (kind != timerKind::tcp) return timerKey{kind, 0};
    std::uint32_t id = static_cast<std::uint32_t>(random() % 3000);
    return timerKey{kind, random() % 2 ? id : 0xFFFFFFFFu - id};
  };

  timerQueue timers;
  modelQueue model;
  instant now = 0s;
  std::size_t fired = 0;
  for (int round = 0; round < 2000; ++round) {
    for (int i = 0; i < 20; ++i) {
      timerKey key = anyKey();
      if (random() % 8 == 0) {
        timers.cancel(key);
        model.cancel(key);
      } else {
        instant at = now + std::chrono::milliseconds(random() % 5000);
        timers.schedule(key, at);
        model.schedule(key, at);
      }
    }
    ASSERT_EQ(timers.size(), model.size()) << "round " << round;
    ASSERT_EQ(timers.next(), model.next()) << "round " << round;

    now += 100ms;
    instant previous{};
    while (auto key = timers.popDue(now)) {
      std::optional<instant> at = model.take(*key);
      ASSERT_TRUE(at) << "a key fired that was not armed, round " << round;
      ASSERT_LE(*at, now);
      ASSERT_GE(*at, previous) << "out of deadline order, round " << round;
      previous = *at;
      ++fired;
    }
    ASSERT_TRUE(!model.next() || *model.next() > now) << "a due key did not fire, round " << round;
  }
  EXPECT_GT(fired, 1000u) << "the walk should fire keys all along";

  // Everything still armed fires once at its deadline.
  while (auto at = model.next()) {
    auto key = timers.popDue(*at);
    ASSERT_TRUE(key);
    EXPECT_EQ(model.take(*key), *at);
  }
  EXPECT_FALSE(timers.next());
}

}  // namespace
}  // namespace tamrinet::usernet::stack
