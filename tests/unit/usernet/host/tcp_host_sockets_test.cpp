#include "usernet/host/tcp_host_sockets.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/errno_text.hpp"
#include "loopback_peer.hpp"

namespace tamrinet::usernet::host {
namespace {

namespace asio = boost::asio;
using bytes = std::vector<std::uint8_t>;
using stack::tcpConnectFailure;
using stack::tcpConnectionId;
using namespace std::chrono_literals;

enum class kind { connected, connectFailed, fromHost, ended, failed, writable };

struct tcpEvent {
  kind what;
  tcpConnectionId id;
  bytes data = {};
  tcpConnectFailure failure = tcpConnectFailure::other;
  std::string cause = {};
};

// Records what the sockets report, as the stack would receive it. `react` plays the stack's
// answer (it may call the sockets again, as the stack does from inside an event).
class recordingEvents final : public tcpHostEvents {
 public:
  std::vector<tcpEvent> events;
  bool insideOperation = false;  // set by the fixture while one of the six calls runs
  std::function<void(const tcpEvent&)> react;

  std::size_t count(kind what, tcpConnectionId id) const {
    std::size_t n = 0;
    for (const auto& e : events) n += e.what == what && e.id == id;
    return n;
  }
  std::size_t countFor(tcpConnectionId id) const {
    std::size_t n = 0;
    for (const auto& e : events) n += e.id == id;
    return n;
  }
  bytes received(tcpConnectionId id) const {
    bytes out;
    for (const auto& e : events) {
      if (e.what == kind::fromHost && e.id == id)
        out.insert(out.end(), e.data.begin(), e.data.end());
    }
    return out;
  }
  const tcpEvent* first(kind what, tcpConnectionId id) const {
    for (const auto& e : events) {
      if (e.what == what && e.id == id) return &e;
    }
    return nullptr;
  }

 private:
  void record(tcpEvent e) {
    // The stack is not re-entrant: an event inside one of its calls would corrupt it.
    EXPECT_FALSE(insideOperation) << "event delivered from inside an operation";
    events.push_back(std::move(e));
    if (react) react(events.back());
  }
  void onTcpConnected(tcpConnectionId id) override { record({kind::connected, id}); }
  void onTcpConnectFailed(tcpConnectionId id, tcpConnectFailure failure,
                          std::string_view cause) override {
    record({kind::connectFailed, id, {}, failure, std::string(cause)});
  }
  void onTcpFromHost(tcpConnectionId id, std::span<const std::uint8_t> data) override {
    record({kind::fromHost, id, bytes(data.begin(), data.end())});
  }
  void onTcpHostEnded(tcpConnectionId id) override { record({kind::ended, id}); }
  void onTcpHostFailed(tcpConnectionId id) override { record({kind::failed, id}); }
  void onTcpWritable(tcpConnectionId id) override { record({kind::writable, id}); }
};

constexpr tcpConnectionId firstId{1};
constexpr tcpConnectionId secondId{2};

stack::tcpFlowKey keyTo(common::ipv4Address address, std::uint16_t port) {
  stack::tcpFlowKey key;
  key.guestAddress = common::ipv4Address(10, 77, 0, 2);
  key.guestPort = 40000;
  key.destinationAddress = address;
  key.destinationPort = port;
  return key;
}

stack::tcpFlowKey loopbackKey(std::uint16_t port) {
  return keyTo(common::ipv4Address(127, 0, 0, 1), port);
}

class tcpHostSocketsTest : public ::testing::Test {
 protected:
  // Runs the network's handlers until `done` holds or a generous bound passes.
  template <class Predicate>
  bool runUntil(Predicate done, std::chrono::milliseconds bound = testpeer::patience) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      io.restart();
      io.run_one_for(10ms);
    }
    return done();
  }
  // Gives a faulty implementation time to do what it must not (deliver too much, a late event).
  void settle() {
    io.restart();
    io.run_for(100ms);
  }

  template <class F>
  auto operate(F f) {
    events.insideOperation = true;
    struct unset {
      bool& flag;
      ~unset() { flag = false; }
    } guard{events.insideOperation};
    return f();
  }
  void connect(tcpConnectionId id, const stack::tcpFlowKey& key) {
    operate([&] { sockets.connect(id, key); });
  }
  std::size_t send(tcpConnectionId id, const bytes& data) {
    return operate([&] { return sockets.send(id, data); });
  }
  void grant(tcpConnectionId id, std::size_t n) {
    operate([&] { sockets.grant(id, n); });
  }
  void shutdownSend(tcpConnectionId id) {
    operate([&] { sockets.shutdownSend(id); });
  }
  void close(tcpConnectionId id) {
    operate([&] { sockets.close(id); });
  }
  void abort(tcpConnectionId id) {
    operate([&] { sockets.abort(id); });
  }

  // A connection to the listener, connected and accepted.
  testpeer::peer established(tcpConnectionId id) {
    connect(id, loopbackKey(server.port()));
    EXPECT_TRUE(runUntil([&] { return events.count(kind::connected, id) > 0; }));
    return server.accept();
  }

  // Sends until the socket takes less than offered (bounded: loopback buffers are a few MiB).
  // Returns what it took in total.
  bytes fillUntilPartial(tcpConnectionId id) {
    bytes taken;
    for (int i = 0; i < 4096; ++i) {
      bytes chunk = testpeer::pattern(64 * 1024, static_cast<std::uint8_t>(i));
      std::size_t n = send(id, chunk);
      taken.insert(taken.end(), chunk.begin(), chunk.begin() + n);
      if (n < chunk.size()) return taken;
    }
    ADD_FAILURE() << "the socket never pushed back";
    return taken;
  }

  asio::io_context io;
  recordingEvents events;
  tcpHostSockets sockets{asio::make_strand(io), events};
  testpeer::listener server{64 * 1024};
};

// ---- connecting ----

TEST_F(tcpHostSocketsTest, connectReportsConnectedOnceAndThePeerAccepts) {
  auto peer = established(firstId);
  ASSERT_TRUE(peer.valid());
  settle();
  EXPECT_EQ(events.count(kind::connected, firstId), 1u);
  EXPECT_EQ(events.countFor(firstId), 1u);
  EXPECT_EQ(sockets.size(), 1u);
}

// Lowers the open-file limit until no descriptor is left, and restores it.
class descriptorsExhausted {
 public:
  descriptorsExhausted() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = 64;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) held_.push_back(fd);
  }
  ~descriptorsExhausted() {
    for (int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

TEST_F(tcpHostSocketsTest, connectFailuresAreReportedOnceWithTheirKindAndCause) {
  std::uint16_t closedPort = 0;
  testpeer::fileDescriptor boundNotListening = testpeer::boundSocket(closedPort);

  struct failureCase {
    const char* name;
    stack::tcpFlowKey key;
    bool exhaustDescriptors;
    tcpConnectFailure failure;
    std::string cause;
  };
  const failureCase cases[] = {
      {"closed port", loopbackKey(closedPort), false, tcpConnectFailure::refused,
       common::errnoText(ECONNREFUSED)},
      // TCP to the broadcast address fails in connect() itself, without sending anything.
      {"broadcast destination", keyTo(common::ipv4Address(255, 255, 255, 255), 80), false,
       tcpConnectFailure::other, common::errnoText(ENETUNREACH)},
      {"no descriptor left", loopbackKey(server.port()), true, tcpConnectFailure::other,
       common::errnoText(EMFILE)},
  };
  std::uint32_t next = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tcpConnectionId id{next++};
    {
      std::optional<descriptorsExhausted> exhausted;
      if (c.exhaustDescriptors) exhausted.emplace();
      connect(id, c.key);
    }
    ASSERT_TRUE(runUntil([&] { return events.countFor(id) > 0; }));
    settle();
    ASSERT_EQ(events.countFor(id), 1u);
    const tcpEvent* failed = events.first(kind::connectFailed, id);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->failure, c.failure);
    EXPECT_EQ(failed->cause, c.cause);
  }
  EXPECT_EQ(sockets.size(), 0u) << "a failed attempt releases its socket";
}

// ---- reading against credit ----

TEST_F(tcpHostSocketsTest, readsNeverMoreThanGranted) {
  auto peer = established(firstId);
  bytes sent = testpeer::pattern(100);
  ASSERT_TRUE(peer.sendAll(sent));

  settle();
  EXPECT_TRUE(events.received(firstId).empty()) << "nothing may be read without credit";

  grant(firstId, 10);
  ASSERT_TRUE(runUntil([&] { return events.received(firstId).size() >= 10; }));
  settle();
  EXPECT_EQ(events.received(firstId), bytes(sent.begin(), sent.begin() + 10));

  grant(firstId, 1000);
  ASSERT_TRUE(runUntil([&] { return events.received(firstId).size() >= 100; }));
  settle();
  EXPECT_EQ(events.received(firstId), sent);
  EXPECT_EQ(events.count(kind::ended, firstId), 0u);
}

TEST_F(tcpHostSocketsTest, largeCreditIsReadInBufferSizedPiecesUpToTheCredit) {
  auto peer = established(firstId);
  bytes sent = testpeer::pattern(300 * 1024, 3);
  const std::size_t credit = 200 * 1024 + 17;  // several buffers and a remainder
  grant(firstId, credit);
  ASSERT_TRUE(peer.sendAll(sent));
  ASSERT_TRUE(runUntil([&] { return events.received(firstId).size() >= credit; }));
  settle();
  EXPECT_EQ(events.received(firstId), bytes(sent.begin(), sent.begin() + credit));
  for (const auto& e : events.events) {
    EXPECT_LE(e.data.size(), tcpHostSockets::receiveBufferSize);
  }
}

// The stack grants again as it passes data on, from inside the event.
TEST_F(tcpHostSocketsTest, creditGrantedFromInsideAnEventKeepsTheStreamFlowingToItsEnd) {
  auto peer = established(firstId);
  events.react = [&](const tcpEvent& e) {
    if (e.what == kind::fromHost) sockets.grant(e.id, e.data.size());
  };
  grant(firstId, 1500);
  bytes sent = testpeer::pattern(256 * 1024, 5);
  ASSERT_TRUE(peer.sendAll(sent));
  peer.shutdownSend();
  ASSERT_TRUE(runUntil([&] { return events.count(kind::ended, firstId) > 0; }));
  settle();
  EXPECT_EQ(events.received(firstId), sent);
  EXPECT_EQ(events.count(kind::ended, firstId), 1u);
  EXPECT_EQ(events.events.back().what, kind::ended) << "the end follows the last byte";
  for (const auto& e : events.events) EXPECT_LE(e.data.size(), 1500u);
}

// ---- the end of the host's stream ----

TEST_F(tcpHostSocketsTest, endAndResetOfThePeerAreReported) {
  struct endCase {
    const char* name;
    bool reset;              // the peer resets instead of sending a FIN
    bool endsFirst;          // the peer ends before the first grant
    std::size_t credit;      // the first grant (the peer sends 5 bytes)
    std::size_t moreCredit;  // granted after the end
    kind expected;
  };
  // With no credit the socket is not watched, so an end arriving then is learned at the next
  // grant; an end already there when the credit runs out is seen at once.
  const endCase cases[] = {
      {"FIN with credit left", false, false, 100, 0, kind::ended},
      {"FIN already there as the credit runs out", false, true, 5, 0, kind::ended},
      {"FIN while no credit is left", false, false, 5, 1, kind::ended},
      {"reset with credit left", true, false, 100, 0, kind::failed},
  };
  std::uint32_t next = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tcpConnectionId id{next++};
    auto peer = established(id);
    auto end = [&] {
      if (c.reset) {
        peer.reset();
      } else {
        peer.shutdownSend();
      }
    };
    ASSERT_TRUE(peer.sendAll(testpeer::pattern(5)));
    if (c.endsFirst) {
      end();
      std::this_thread::sleep_for(20ms);  // let the FIN land behind the data
    }
    grant(id, c.credit);
    ASSERT_TRUE(runUntil([&] { return events.received(id).size() == 5; }));
    if (!c.endsFirst) end();
    if (c.moreCredit > 0) grant(id, c.moreCredit);
    ASSERT_TRUE(runUntil([&] { return events.count(c.expected, id) > 0; }));
    settle();
    EXPECT_EQ(events.count(c.expected, id), 1u);
    EXPECT_EQ(events.countFor(id), 3u) << "connected, the data, the end";
    EXPECT_EQ(events.received(id), testpeer::pattern(5));
  }
}

TEST_F(tcpHostSocketsTest, afterTheHostsEndTheSocketStillSends) {
  auto peer = established(firstId);
  grant(firstId, 100);
  peer.shutdownSend();
  ASSERT_TRUE(runUntil([&] { return events.count(kind::ended, firstId) > 0; }));
  bytes reply = testpeer::pattern(3000, 9);
  EXPECT_EQ(send(firstId, reply), reply.size());
  shutdownSend(firstId);
  auto got = peer.read(reply.size() + 1);
  EXPECT_EQ(got.data, reply);
  EXPECT_TRUE(got.ended);
}

// ---- writing ----

TEST_F(tcpHostSocketsTest, aPeerThatStopsReadingPushesBackUntilItDrains) {
  auto peer = established(firstId);
  bytes taken = fillUntilPartial(firstId);
  settle();
  EXPECT_EQ(events.count(kind::writable, firstId), 0u) << "the peer has not read anything yet";

  // The peer drains while the network runs; the socket says once that it takes more.
  bytes drained;
  ASSERT_TRUE(runUntil([&] {
    auto got = peer.read(taken.size() - drained.size(), 0ms);
    drained.insert(drained.end(), got.data.begin(), got.data.end());
    return events.count(kind::writable, firstId) > 0;
  }));
  auto rest = peer.read(taken.size() - drained.size());
  drained.insert(drained.end(), rest.data.begin(), rest.data.end());
  settle();
  EXPECT_EQ(events.count(kind::writable, firstId), 1u);
  EXPECT_EQ(drained, taken) << "exactly what send() accepted arrives, in order";

  bytes more = testpeer::pattern(1000, 1);
  EXPECT_EQ(send(firstId, more), more.size());
}

TEST_F(tcpHostSocketsTest, writingToAResetPeerFailsTheConnectionAfterTheCall) {
  auto peer = established(firstId);
  peer.reset();
  settle();
  // The first write may still be taken (the reset is learned from its answer); a later one fails.
  for (int i = 0; i < 10 && events.count(kind::failed, firstId) == 0; ++i) {
    send(firstId, testpeer::pattern(100));
    settle();
  }
  EXPECT_EQ(events.count(kind::failed, firstId), 1u);
  EXPECT_EQ(send(firstId, testpeer::pattern(100)), 0u);
  EXPECT_EQ(sockets.size(), 0u);
}

TEST_F(tcpHostSocketsTest, shutdownSendGivesThePeerAnEndWhileItCanStillSendToUs) {
  auto peer = established(firstId);
  bytes request = testpeer::pattern(500, 2);
  EXPECT_EQ(send(firstId, request), request.size());
  shutdownSend(firstId);
  auto got = peer.read(request.size() + 1);
  EXPECT_EQ(got.data, request);
  EXPECT_TRUE(got.ended);

  bytes answer = testpeer::pattern(700, 4);
  ASSERT_TRUE(peer.sendAll(answer));
  grant(firstId, 10000);
  ASSERT_TRUE(runUntil([&] { return events.received(firstId).size() >= answer.size(); }));
  EXPECT_EQ(events.received(firstId), answer);
  EXPECT_EQ(events.count(kind::failed, firstId), 0u);
}

// ---- releasing ----

// A socket accepted elsewhere (a port forward's listener, on an executor of its own) is taken
// over as a connected one: no connected event, reads against credit, writes, a reset at the
// end, and every event on the sockets' strand, not on the executor the socket came with.
TEST_F(tcpHostSocketsTest, anAdoptedSocketWorksAsAConnectedOneOnTheStrand) {
  auto strand = asio::make_strand(io);
  recordingEvents adoptedEvents;
  tcpHostSockets adopter(strand, adoptedEvents);
  bool offStrand = false;
  adoptedEvents.react = [&](const tcpEvent&) {
    offStrand = offStrand || !strand.running_in_this_thread();
  };
  asio::ip::tcp::socket accepted(io.get_executor());
  accepted.connect({asio::ip::make_address_v4("127.0.0.1"), server.port()});
  auto peer = server.accept();
  adopter.adopt(firstId, std::move(accepted));

  ASSERT_TRUE(peer.sendAll(testpeer::pattern(3000)));
  settle();
  EXPECT_TRUE(adoptedEvents.received(firstId).empty()) << "nothing is read without credit";
  adopter.grant(firstId, 3000);
  ASSERT_TRUE(runUntil([&] { return adoptedEvents.received(firstId).size() == 3000; }));
  EXPECT_EQ(adoptedEvents.received(firstId), testpeer::pattern(3000));
  EXPECT_EQ(adoptedEvents.count(kind::connected, firstId), 0u);

  const bytes answer = testpeer::pattern(500, 2);
  EXPECT_EQ(adopter.send(firstId, answer), answer.size());
  EXPECT_EQ(peer.read(answer.size()).data, answer);
  adopter.abort(firstId);
  EXPECT_EQ(peer.read(1).error, ECONNRESET);
  EXPECT_FALSE(offStrand) << "an event ran off the strand";
}

TEST_F(tcpHostSocketsTest, abortResetsThePeerAndCloseEndsItsStream) {
  struct releaseCase {
    const char* name;
    bool abortIt;
    bool peerEnds;  // otherwise it sees a reset
  };
  const releaseCase cases[] = {{"close", false, true}, {"abort", true, false}};
  std::uint32_t next = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tcpConnectionId id{next++};
    auto peer = established(id);
    if (c.abortIt) {
      abort(id);
    } else {
      close(id);
    }
    auto got = peer.read(1);
    EXPECT_EQ(got.ended, c.peerEnds);
    EXPECT_EQ(got.error, c.peerEnds ? 0 : ECONNRESET);
  }
  EXPECT_EQ(sockets.size(), 0u);
}

// After close or abort nothing more is said about the id: not by a read or write wait the
// release cancels, nor by a completion already queued, nor under the id used again.
TEST_F(tcpHostSocketsTest, noEventFollowsCloseOrAbort) {
  for (bool abortIt : {false, true}) {
    SCOPED_TRACE(abortIt ? "abort" : "close");
    events.events.clear();
    auto peer = established(firstId);
    grant(firstId, 1 << 20);
    fillUntilPartial(firstId);  // a write wait is pending
    ASSERT_TRUE(peer.sendAll(testpeer::pattern(1000)));
    peer.shutdownSend();
    // Let the reactor see the socket readable, so a completion may be queued on the strand.
    io.restart();
    io.poll_one();
    std::size_t before = events.countFor(firstId);
    if (abortIt) {
      abort(firstId);
    } else {
      close(firstId);
    }
    peer.read(64 << 20, 200ms);  // drain: the socket would be writable again
    settle();
    EXPECT_EQ(events.countFor(firstId), before);
  }
}

TEST_F(tcpHostSocketsTest, aStaleAnswerNeverReachesTheIdUsedAgain) {
  // The first attempt cannot open a socket: its failure is posted, then the attempt is abandoned
  // and the id reused for a connection that succeeds.
  // UBSan checks this fixture's type on its first member access through a pipe of its own, which
  // cannot be made once descriptors are exhausted: the first access comes before that.
  settle();
  {
    descriptorsExhausted exhausted;
    connect(firstId, loopbackKey(server.port()));
  }
  abort(firstId);
  connect(firstId, loopbackKey(server.port()));
  ASSERT_TRUE(runUntil([&] { return events.countFor(firstId) > 0; }));
  settle();
  ASSERT_EQ(events.countFor(firstId), 1u);
  EXPECT_EQ(events.events[0].what, kind::connected);

  // An attempt given up before it completes says nothing, and the next one answers for itself.
  connect(secondId, loopbackKey(server.port()));
  abort(secondId);
  std::uint16_t closedPort = 0;
  testpeer::fileDescriptor boundNotListening = testpeer::boundSocket(closedPort);
  connect(secondId, loopbackKey(closedPort));
  ASSERT_TRUE(runUntil([&] { return events.countFor(secondId) > 0; }));
  settle();
  ASSERT_EQ(events.countFor(secondId), 1u);
  EXPECT_EQ(events.first(kind::connectFailed, secondId)->failure, tcpConnectFailure::refused);
}

// The stack may close a connection, and even open the next one under the same id, from inside
// the event that delivers its data: the read loop must stop there and leave the new one alone.
TEST_F(tcpHostSocketsTest, closingFromInsideAnEventStopsTheReadAtOnce) {
  auto peer = established(firstId);
  bool reopened = false;
  events.react = [&](const tcpEvent& e) {
    if (e.what == kind::fromHost && !reopened) {
      reopened = true;
      sockets.close(e.id);
      sockets.connect(e.id, loopbackKey(server.port()));
    }
  };
  ASSERT_TRUE(peer.sendAll(testpeer::pattern(200 * 1024)));
  peer.shutdownSend();
  grant(firstId, 1 << 20);
  ASSERT_TRUE(runUntil([&] { return events.count(kind::connected, firstId) == 2; }));
  settle();
  ASSERT_EQ(events.countFor(firstId), 3u) << "connected, one delivery, the new connection";
  EXPECT_EQ(events.events[1].what, kind::fromHost);
  EXPECT_EQ(events.events[2].what, kind::connected);
  EXPECT_EQ(sockets.size(), 1u);
}

TEST_F(tcpHostSocketsTest, abortAllResetsEveryPeerSilently) {
  auto a = established(firstId);
  auto b = established(secondId);
  grant(firstId, 100);
  grant(secondId, 100);
  std::size_t before = events.events.size();
  operate([&] { sockets.abortAll(); });
  EXPECT_EQ(a.read(1).error, ECONNRESET);
  EXPECT_EQ(b.read(1).error, ECONNRESET);
  settle();
  EXPECT_EQ(events.events.size(), before);
  EXPECT_EQ(sockets.size(), 0u);
}

}  // namespace
}  // namespace tamrinet::usernet::host
