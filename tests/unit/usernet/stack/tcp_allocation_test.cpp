// Steady-state TCP allocates nothing on the heap: segments are written straight into the
// host's frame slot and the buffers, lists and timer entries of a connection keep their
// storage. The global operator new of this test binary counts calls made while a flag of the
// calling thread is set, and otherwise only forwards to malloc, so no other test sees it.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <new>

#include "support/tcp_segments.hpp"
#include "usernet/stack/network.hpp"

namespace {

thread_local bool countingAllocations = false;
thread_local std::size_t allocations = 0;

// Counts heap allocations of this thread while alive.
class allocationCounter {
 public:
  allocationCounter() {
    allocations = 0;
    countingAllocations = true;
  }
  ~allocationCounter() { countingAllocations = false; }
  std::size_t count() const { return allocations; }
};

// The test's own bookkeeping inside a counted stretch.
class uncounted {
 public:
  uncounted() : was_(countingAllocations) { countingAllocations = false; }
  ~uncounted() { countingAllocations = was_; }

 private:
  bool was_;
};

}  // namespace

// new[] and the nothrow forms reach this one through their default definitions.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // malloc and free are the pair here
#endif
void* operator new(std::size_t size) {
  if (countingAllocations) ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace tamrinet::usernet::stack {
namespace {

using namespace std::chrono_literals;
using namespace testsupport;

constexpr ipv4Address remoteServer{198, 51, 100, 7};

// A host that keeps no record that would allocate: the last frame, and sums.
class quietHost : public networkHost {
 public:
  std::span<std::uint8_t> guestFrameSlot() override { return slot; }
  void sendGuestFrame(std::size_t length) override {
    ++frames;
    std::copy_n(slot.begin(), length, last.begin());
    lastLength = length;
  }
  std::size_t guestQueueRoom() const override { return 64; }
  void udpOpen(udpFlowId, const udpFlowKey&) override {}
  void udpSend(udpFlowId, std::span<const std::uint8_t>) override {}
  void udpClose(udpFlowId) override {}
  void tcpConnect(tcpConnectionId id, const tcpFlowKey&) override { connection = id; }
  std::size_t tcpSend(tcpConnectionId, std::span<const std::uint8_t> data) override {
    received += data.size();
    return data.size();
  }
  void tcpShutdownSend(tcpConnectionId) override {}
  void tcpGrant(tcpConnectionId, std::size_t bytes) override { granted += bytes; }
  void tcpClose(tcpConnectionId) override {}
  void tcpAbort(tcpConnectionId) override {}
  bool resolve(lookupId, const dnsLookup&) override { return true; }
  void diagnostic(diagnosticLevel, std::string) override {}
  void martianPacket(bool, sourcePosition) override {}

  std::optional<decodedTcp> lastSegment() const {
    auto eth = decodeEthernet(std::span(last).first(lastLength));
    if (!eth) return std::nullopt;
    auto ip = decodeIpv4(eth->payload);
    if (!ip) return std::nullopt;
    return decodeTcp(ip->source, ip->destination, ip->payload);
  }

  std::array<std::uint8_t, 2048> slot{};
  std::array<std::uint8_t, 2048> last{};
  std::size_t lastLength = 0;
  std::size_t frames = 0;
  tcpConnectionId connection;
  std::size_t received = 0;
  std::size_t granted = 0;
};

class tcpAllocationTest : public ::testing::Test {
 protected:
  static constexpr std::uint32_t guestIss = 0x20000000;
  static constexpr std::size_t mss = 1460;

  tcpFields guestFields(std::uint8_t flags) const {
    tcpFields f;
    f.sourcePort = 40000;
    f.destinationPort = 8080;
    f.sequence = guestIss + 1;
    f.acknowledgment = gatewayIss + 1;
    f.flags = flags;
    f.window = 511;  // 65408 bytes with the guest's shift 7
    return f;
  }
  bytes frameOf(const tcpFields& f, std::span<const std::uint8_t> payload = {}) const {
    return guestTcpFrame(guestAddress, remoteServer, f, payload);
  }

  // ARP, SYN (MSS, window scale, SACK; no timestamps, so every frame can be built ahead),
  // the host connects, SYN-ACK, ACK.
  void SetUp() override {
    network.onGuestFrame(ethernet(broadcastMac, guestMac, typeArp,
                                  arp(1, guestMac, guestAddress, {}, gatewayAddress)),
                         now);
    tcpFields syn = guestFields(tcpFlags::syn);
    syn.sequence = guestIss;
    syn.acknowledgment = 0;
    syn.window = 65535;
    syn.options.mss = mss;
    syn.options.windowScale = 7;
    syn.options.sackPermitted = true;
    network.onGuestFrame(frameOf(syn), now);
    network.onTcpConnected(host.connection, now);
    auto synAck = host.lastSegment();
    ASSERT_TRUE(synAck && synAck->has(tcpFlags::syn));
    gatewayIss = synAck->sequence;
    network.onGuestFrame(frameOf(guestFields(tcpFlags::ack)), now);
    network.poll(now);
  }

  // The clock moves on by step, with the timers the host would run.
  void tick(std::chrono::milliseconds step) {
    now += step;
    while (auto deadline = network.nextDeadline()) {
      if (*deadline > now) break;
      network.onTimer(now);
    }
  }

  std::size_t allocationsWhileRelaying(int rounds, std::chrono::milliseconds step);

  quietHost host;
  virtualNetwork network{host};
  instant now = 1000s;
  std::uint32_t gatewayIss = 0;
};

// Relays `rounds` rounds after a warm-up, `step` apart, in each of three patterns, and returns
// the heap allocations counted during them; checks that the rounds did relay.
std::size_t tcpAllocationTest::allocationsWhileRelaying(int rounds,
                                                        std::chrono::milliseconds step) {
  enum class relay { pairsToGuest, windowsToGuest, toHost };
  struct relayCase {
    const char* name;
    relay kind;
  };
  const relayCase cases[] = {
      {"host to guest, an ACK every two segments", relay::pairsToGuest},
      // The host reads all its credit and the guest acknowledges it in one ACK, so the send
      // buffer empties with no credit left at the moment of the ACK.
      {"host to guest, a whole window acknowledged at once", relay::windowsToGuest},
      {"guest to host, two segments a burst", relay::toHost},
  };
  constexpr int warmUp = 50;
  const bytes data = pattern(256 * 1024, 3);
  std::uint32_t sentToGuest = 0;  // gateway bytes the guest acknowledged
  std::uint32_t sentByGuest = 0;
  std::size_t passed = 0;  // host bytes passed on within the credit
  std::size_t total = 0;

  // The guest's ACK of everything the gateway sent, and its data, built uncounted.
  auto guestFrame = [&](std::span<const std::uint8_t> payload) {
    uncounted bookkeeping;
    // Data ends one of the guest's writes (PSH), so the bytes go to the host socket each round.
    tcpFields f = guestFields(payload.empty() ? tcpFlags::ack : tcpFlags::ack | tcpFlags::psh);
    f.sequence = guestIss + 1 + sentByGuest;
    f.acknowledgment = gatewayIss + 1 + sentToGuest;
    return frameOf(f, payload);
  };
  auto sentSoFar = [&] {
    uncounted bookkeeping;
    auto last = host.lastSegment();
    EXPECT_TRUE(last && !last->payload.empty());
    return last ? last->sequence + static_cast<std::uint32_t>(last->payload.size()) - gatewayIss - 1
                : sentToGuest;
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto round = [&] {
      if (c.kind == relay::toHost) {
        for (int i = 0; i < 2; ++i) {
          network.onGuestFrame(guestFrame(std::span(data).first(mss)), now);
          sentByGuest += static_cast<std::uint32_t>(mss);
        }
      } else {
        const std::size_t credit = host.granted - passed;
        const std::size_t n = c.kind == relay::pairsToGuest ? 2 * mss : credit;
        EXPECT_GE(credit, n) << "the guest's window leaves the host credit";
        network.onTcpFromHost(host.connection, std::span(data).first(std::min(n, credit)), now);
        passed += std::min(n, credit);
        network.poll(now);
        sentToGuest = sentSoFar();
        network.onGuestFrame(guestFrame({}), now);
      }
      network.poll(now);
      tick(step);
    };
    for (int i = 0; i < warmUp; ++i) round();
    const std::size_t framesBefore = host.frames;
    const std::size_t receivedBefore = host.received;
    const std::uint32_t sentBefore = sentToGuest;
    {
      allocationCounter counter;
      for (int i = 0; i < rounds; ++i) round();
      total += counter.count();
    }

    // The rounds did relay.
    const std::size_t framesSent = host.frames - framesBefore;
    switch (c.kind) {
      case relay::pairsToGuest:
        EXPECT_EQ(framesSent, 2u * static_cast<std::size_t>(rounds));
        break;
      case relay::windowsToGuest:
        EXPECT_GE(sentToGuest - sentBefore, static_cast<std::size_t>(rounds) * 60000u)
            << "about a window a round";
        break;
      case relay::toHost:
        EXPECT_EQ(framesSent, static_cast<std::size_t>(rounds)) << "an ACK a burst";
        EXPECT_EQ(host.received - receivedBefore, static_cast<std::size_t>(rounds) * 2 * mss);
        break;
    }
  }
  return total;
}

// Every frame of the relay is built in the host's slot and every buffer keeps its storage. The
// rounds take no time, so no timer entry expires (the next test lets them).
TEST_F(tcpAllocationTest, steadyStateRelayAllocatesNothing) {
  EXPECT_EQ(allocationsWhileRelaying(100, 0ms), 0u);
}

// Over seconds the retransmission timer's queue entry expires (a later deadline is re-armed
// then) every few hundred milliseconds.
TEST_F(tcpAllocationTest, timerExpiriesDuringARelayAllocateNothing) {
  EXPECT_EQ(allocationsWhileRelaying(400, 5ms), 0u);
}

}  // namespace
}  // namespace tamrinet::usernet::stack
