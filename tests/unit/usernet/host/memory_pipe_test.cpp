/*
 * Drives the two ends of an in-memory pipe with coroutines on one io_context, which the test
 * thread polls by hand. A test spawns tasks, calls runAll until they have finished or are
 * suspended, then checks which results have arrived and which are still missing. In this way the
 * tests pin down when a write completes, how reads cut writes up, what close does to waiting tasks
 * and when writeWaiting holds. Spawned tasks capture the test's locals by reference, so buffers
 * must stay in scope while a task uses them.
 */
#include "usernet/host/memory_pipe.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

namespace tamrinet::usernet::host {
namespace {

namespace asio = boost::asio;
using bytes = std::vector<std::uint8_t>;

class memoryPipeTest : public ::testing::Test {
 protected:
  memoryPipeTest() {
    auto [a, b] = makeMemoryPipe(io.get_executor());
    left = std::move(a);
    right = std::move(b);
  }

  template <class F>
  void spawn(F f) {
    // co_spawn keeps the moved callable alive until its coroutine ends. The captures live in that
    // callable, so a task that resumes later still finds them.
    asio::co_spawn(io, std::move(f), asio::detached);
  }
  // Runs until nothing is ready; waiting tasks stay suspended.
  void runAll() {
    // Once poll() finds no work left the io_context counts as stopped and would run nothing more,
    // so each call restarts it before tasks spawned since then can run.
    io.restart();
    while (io.poll() > 0) {
    }
  }

  // Declared before the two ends so that it is destroyed after them, since they are built on its
  // executor.
  asio::io_context io;
  std::unique_ptr<memoryPipeEnd> left, right;
};

TEST_F(memoryPipeTest, writeCompletesOnlyWhenAllBytesWereRead) {
  bytes data{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  bool written = false;
  spawn([&]() -> asio::awaitable<void> {
    auto r = co_await left->write(data);
    EXPECT_TRUE(r.has_value());
    written = true;
  });
  runAll();
  EXPECT_FALSE(written) << "no reader yet: the write must wait";

  bytes first(4);
  std::optional<common::result<std::size_t>> n;
  spawn([&]() -> asio::awaitable<void> { n = co_await right->readSome(first); });
  runAll();
  ASSERT_TRUE(n && n->has_value());
  EXPECT_EQ(**n, 4u);
  EXPECT_FALSE(written) << "six bytes are still unread";
  EXPECT_EQ(first, (bytes{1, 2, 3, 4}));

  // Larger than the six bytes left: readSome must return with those six instead of waiting to fill
  // all 64.
  bytes rest(64);
  n.reset();
  spawn([&]() -> asio::awaitable<void> { n = co_await right->readSome(rest); });
  runAll();
  ASSERT_TRUE(n && n->has_value());
  EXPECT_EQ(**n, 6u);
  EXPECT_TRUE(written);
  EXPECT_EQ(bytes(rest.begin(), rest.begin() + 6), (bytes{5, 6, 7, 8, 9, 10}));
}

TEST_F(memoryPipeTest, oneReadTakesAtMostOneWrite) {
  bytes a{1, 2, 3}, b{4, 5, 6};
  spawn([&]() -> asio::awaitable<void> { co_await left->write(a); });
  spawn([&]() -> asio::awaitable<void> { co_await left->write(b); });
  std::vector<std::size_t> sizes;
  spawn([&]() -> asio::awaitable<void> {
    // Has room for both writes together, so sizes of 3 and 3, not a single 6, show that a read
    // stops at the border between writes.
    bytes buffer(16);
    for (int i = 0; i < 2; ++i) {
      auto n = co_await right->readSome(buffer);
      sizes.push_back(n.value_or(0));
    }
  });
  runAll();
  EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 3}));
}

TEST_F(memoryPipeTest, writesOfSeveralTasksAreReadOutWholeAndInOrder) {
  // Each writer sends a header and a body; concurrent units must never mix.
  constexpr int writers = 8;
  std::vector<bytes> heads(writers), bodies(writers);
  for (int i = 0; i < writers; ++i) {
    // Every byte of a unit carries its writer's number, so one foreign byte reveals mixing. The
    // body length depends on that number too, which lets the check below find where each unit
    // ends.
    heads[i] = bytes(4, static_cast<std::uint8_t>(i));
    bodies[i] = bytes(100 + i, static_cast<std::uint8_t>(i));
    spawn([&, i]() -> asio::awaitable<void> { co_await left->write(heads[i], bodies[i]); });
  }
  bytes received;
  spawn([&]() -> asio::awaitable<void> {
    bytes buffer(7);  // an odd size so reads split units
    while (true) {
      auto n = co_await right->readSome(buffer);
      if (!n) co_return;
      received.insert(received.end(), buffer.begin(), buffer.begin() + *n);
      // The pipe is never closed here, so the reader must stop by count: 8 * 4 header bytes plus
      // 800 + 28 body bytes make 860.
      if (received.size() == writers * 4 + (100 * writers + writers * (writers - 1) / 2)) co_return;
    }
  });
  runAll();
  std::size_t pos = 0;
  for (int unit = 0; unit < writers; ++unit) {
    ASSERT_LT(pos, received.size());
    std::uint8_t id = received[pos];
    // The first byte gives the length: a unit tagged 3 has 4 + 100 + 3 = 107 bytes. As the tag is
    // read from the data, this loop checks that units are whole, not which writer came first.
    std::size_t length = 4 + 100 + id;
    for (std::size_t k = 0; k < length; ++k) {
      ASSERT_EQ(received[pos + k], id) << "unit " << unit << " mixed at byte " << k;
    }
    pos += length;
  }
  EXPECT_EQ(pos, received.size());
}

TEST_F(memoryPipeTest, closeWakesEveryWaiterWithTheRightError) {
  std::optional<common::result<std::size_t>> ownRead, peerRead;
  std::optional<common::result<void>> peerWrite;
  bytes buffer(8), data{1, 2, 3};
  // The left end's own read waits; the right end's read waits; a right-to-left write waits.
  spawn([&]() -> asio::awaitable<void> { ownRead = co_await left->readSome(buffer); });
  spawn([&]() -> asio::awaitable<void> {
    bytes b(8);
    peerRead = co_await right->readSome(b);
  });
  runAll();
  spawn([&]() -> asio::awaitable<void> { peerWrite = co_await right->write(data); });
  runAll();
  // The write went into the left end's waiting read already; queue one more so it waits.
  ASSERT_TRUE(ownRead.has_value());
  EXPECT_EQ(ownRead->value_or(0), 3u);
  std::optional<common::result<void>> secondWrite;
  // Nobody reads on the left end now, so this write is still suspended when close comes.
  spawn([&]() -> asio::awaitable<void> { secondWrite = co_await right->write(data); });
  runAll();
  EXPECT_FALSE(secondWrite.has_value());

  left->close();
  left->close();  // idempotent
  runAll();
  ASSERT_TRUE(peerRead.has_value());
  ASSERT_FALSE(peerRead->has_value());
  // The two ends learn of the close differently: the peer's waiting read gets endOfStream, while a
  // later read on the closed end itself gets closed.
  EXPECT_EQ(peerRead->error().kind(), common::errorKind::endOfStream);
  ASSERT_TRUE(secondWrite.has_value());
  EXPECT_FALSE(secondWrite->has_value());

  // Operations on the closed end fail with the closed error.
  std::optional<common::result<std::size_t>> afterClose;
  spawn([&]() -> asio::awaitable<void> { afterClose = co_await left->readSome(buffer); });
  runAll();
  ASSERT_TRUE(afterClose.has_value());
  ASSERT_FALSE(afterClose->has_value());
  EXPECT_EQ(afterClose->error().kind(), common::errorKind::closed);
}

TEST_F(memoryPipeTest, readExactlyReportsTruncationWhenTheStreamEndsInside) {
  bytes part{1, 2};
  std::optional<common::result<void>> outcome;
  spawn([&]() -> asio::awaitable<void> {
    // Completes only once the reader has taken both bytes, so the close finds readExactly holding
    // two of its four.
    co_await left->write(part);
    left->close();
  });
  spawn([&]() -> asio::awaitable<void> {
    bytes four(4);
    outcome = co_await right->readExactly(four);
  });
  runAll();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error().kind(), common::errorKind::truncated);
}

// The switch polls its network only when no further frame is waiting; a wrong answer either
// delays every ACK (always "waiting") or flushes after every frame (never "waiting").
TEST_F(memoryPipeTest, writeWaitingSeesAWholeUnitOfferedToThisEndUntilItIsReadOut) {
  EXPECT_FALSE(right->writeWaiting());
  bytes head{0, 0, 0, 3}, body{7, 8, 9};
  bool written = false;
  spawn([&]() -> asio::awaitable<void> {
    co_await left->write(head, body);
    written = true;
  });
  runAll();
  EXPECT_TRUE(right->writeWaiting());
  EXPECT_FALSE(left->writeWaiting()) << "a write from this end is not input for this end";

  // Takes exactly the header, so the read ends on the border between the two buffers of one write.
  bytes four(4);
  spawn([&]() -> asio::awaitable<void> { co_await right->readExactly(four); });
  runAll();
  EXPECT_TRUE(right->writeWaiting()) << "the body of the unit is still there";

  bytes three(3);
  spawn([&]() -> asio::awaitable<void> { co_await right->readExactly(three); });
  runAll();
  EXPECT_TRUE(written);
  EXPECT_FALSE(right->writeWaiting());

  // A write taken whole by a reader already waiting leaves nothing behind, even when it fills
  // the read exactly.
  spawn([&]() -> asio::awaitable<void> { co_await right->readExactly(three); });
  // Suspends the read before the write is spawned; otherwise the write would wait first, as in the
  // case above.
  runAll();
  bool bodyWritten = false;
  spawn([&]() -> asio::awaitable<void> {
    co_await left->write(body);
    bodyWritten = true;
  });
  runAll();
  EXPECT_TRUE(bodyWritten) << "the read that took every byte completes the write";
  EXPECT_FALSE(right->writeWaiting());

  spawn([&]() -> asio::awaitable<void> { co_await left->write(body); });
  runAll();
  left->close();
  // Checked without another runAll, so close itself must withdraw the waiting unit, not a task
  // that runs later.
  EXPECT_FALSE(right->writeWaiting()) << "a closed writer's units are gone";
}

}  // namespace
}  // namespace tamrinet::usernet::host
