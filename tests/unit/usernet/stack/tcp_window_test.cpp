// The guest's window as the sender sees it: a window smaller than a segment (after a larger
// one) is held back by silly-window avoidance, but not for ever.
#include <limits>

#include "tcp_fixture.hpp"

namespace tamrinet::usernet::stack {
namespace {

class tcpWindowTest : public tcpTest {};

TEST_F(tcpWindowTest, aSmallWindowWithNothingInFlightIsFilledAfterTheOverrideTimeout) {
  // The guest offered 65535 in its SYN and now only 100 bytes, and says no more: nothing is
  // in flight, so no ACK will ever open the window further.
  guestEnd g = establishedConnection(plainSyn());
  g.window = 100;
  acknowledge(g, g.gatewaySeq(0));
  network.onTcpFromHost(g.id, pattern(5000), now);
  network.poll(now);
  EXPECT_TRUE(takeSegments().empty());  // held back: less than a segment, less than half

  // The guest repeats itself (its own data would carry the same ACK): still nothing new.
  advance(100ms);
  acknowledge(g, g.gatewaySeq(0));
  network.poll(now);
  advance(2s);
  auto sent = takeSegments();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].sequence, g.gatewaySeq(0));
  EXPECT_EQ(sent[0].payload.size(), 100u);

  // Acknowledged with the same small window: the next 100 bytes follow the same way.
  acknowledge(g, g.gatewaySeq(100));
  network.poll(now);
  advance(2s);
  sent = takeSegments();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().sequence, g.gatewaySeq(100));
  EXPECT_EQ(sent.back().payload.size(), 100u);
}

TEST_F(tcpWindowTest, anOverrideTimeoutThatFindsTheGuestsQueueFullIsTriedAgain) {
  guestEnd g = establishedConnection(plainSyn());
  g.window = 100;
  acknowledge(g, g.gatewaySeq(0));
  network.onTcpFromHost(g.id, pattern(5000), now);
  network.poll(now);
  host.queueLimit = 0;  // no frame can be queued when the time-out comes
  advance(2s);
  EXPECT_TRUE(takeSegments().empty());

  host.queueLimit = std::numeric_limits<std::size_t>::max();
  advance(5s);
  auto sent = takeSegments();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].sequence, g.gatewaySeq(0));
  EXPECT_EQ(sent[0].payload.size(), 100u);
}

}  // namespace
}  // namespace tamrinet::usernet::stack
