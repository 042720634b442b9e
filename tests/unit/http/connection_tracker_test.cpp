#include "http/connection_tracker.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tamrinet::http {
namespace {

// The end of a burst is reported once it has halved the connections open at its high point,
// and only for a burst of some size: ordinary churn never reports.
TEST(connectionTrackerTest, theEndOfABurstIsReportedOnceAndChurnNever) {
  connectionTracker tracker;
  int drained = 0;
  tracker.onDrained([&] { ++drained; });
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 1000; ++i) ids.push_back(tracker.add({}));

  for (int i = 0; i < 499; ++i) tracker.remove(ids[i]);
  EXPECT_EQ(drained, 0) << "501 of 1000 still open";
  tracker.remove(ids[499]);
  EXPECT_EQ(drained, 1) << "half ended";
  // From 500 on: reported again once 256 more have ended, not for the last 244.
  for (int i = 500; i < 755; ++i) tracker.remove(ids[i]);
  EXPECT_EQ(drained, 1);
  tracker.remove(ids[755]);
  EXPECT_EQ(drained, 2);
  for (int i = 756; i < 1000; ++i) tracker.remove(ids[i]);
  EXPECT_EQ(drained, 2);

  // Churn: connections come and go, a hundred at a time.
  for (int round = 0; round < 50; ++round) {
    std::vector<std::uint64_t> few;
    for (int i = 0; i < 100; ++i) few.push_back(tracker.add({}));
    for (auto id : few) tracker.remove(id);
  }
  EXPECT_EQ(drained, 2);
}

}  // namespace
}  // namespace tamrinet::http
