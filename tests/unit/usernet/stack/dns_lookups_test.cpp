// The pending lookup table's time bound: lookups leave at their deadline, oldest first,
// whichever of them were answered before.
#include "usernet/stack/dns_lookups.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tamrinet::usernet::stack {
namespace {

using namespace std::chrono_literals;

lookupId addAt(dnsLookupTable& table, instant now) {
  pendingDnsQuery query;
  query.name = "pending.test";
  auto id = table.add(std::move(query), dnsReplyTarget{}, now);
  EXPECT_TRUE(id);
  return id.value_or(lookupId{});
}

TEST(dnsLookupTable, lookupsExpireOldestFirstAroundTheAnsweredOnes) {
  dnsLookupTable table;
  EXPECT_EQ(table.nextDeadline(), std::nullopt);
  std::vector<lookupId> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(addAt(table, instant(std::chrono::seconds(i))));
  const auto deadlineOf = [](int i) { return std::chrono::seconds(i) + dnsLookupTable::timeout; };
  EXPECT_EQ(table.nextDeadline(), instant(deadlineOf(0)));

  // Answered: one from the middle, then the oldest.
  EXPECT_TRUE(table.take(ids[2]));
  EXPECT_EQ(table.nextDeadline(), instant(deadlineOf(0)));
  EXPECT_TRUE(table.take(ids[0]));
  EXPECT_EQ(table.nextDeadline(), instant(deadlineOf(1)));

  EXPECT_EQ(table.expire(deadlineOf(1) - 1ns), 0u);
  EXPECT_EQ(table.expire(deadlineOf(3)), 2u) << "lookups 1 and 3; 2 was answered";
  EXPECT_EQ(table.nextDeadline(), instant(deadlineOf(4)));
  EXPECT_FALSE(table.take(ids[1])) << "an expired lookup is gone";
  EXPECT_FALSE(table.take(ids[2])) << "an answered lookup is gone";

  // A lookup added now is timed behind the one still waiting.
  const lookupId late = addAt(table, deadlineOf(3));
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.expire(deadlineOf(4)), 1u);
  EXPECT_EQ(table.nextDeadline(), instant(deadlineOf(3) + dnsLookupTable::timeout));
  EXPECT_TRUE(table.take(late));
  EXPECT_EQ(table.nextDeadline(), std::nullopt);
}

}  // namespace
}  // namespace tamrinet::usernet::stack
