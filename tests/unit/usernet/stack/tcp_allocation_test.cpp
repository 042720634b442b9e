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

constexpr ipv4Address server{198, 51, 100, 7};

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
  void resolve(lookupId, const dnsLookup&) override {}
  void diagnostic(diagnosticLevel, std::string) override {}
  void martianPacket(bool) override {}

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
    return guestTcpFrame(guestAddress, server, f, payload);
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

// Relays `rounds` bursts each way after a warm-up, `step` apart, and returns the heap
// allocations counted during them; checks that the rounds did relay.
std::size_t tcpAllocationTest::allocationsWhileRelaying(int rounds, std::chrono::milliseconds step) {
  struct directionCase {
    const char* name;
    bool toGuest;
  };
  const directionCase cases[] = {{"host to guest", true}, {"guest to host", false}};
  constexpr int warmUp = 50;
  constexpr std::size_t burst = 2 * mss;
  const bytes data = pattern(burst, 3);
  std::uint32_t sentToGuest = 0;
  std::uint32_t sentByGuest = 0;
  std::size_t total = 0;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every guest frame of the run, built before counting.
    std::vector<bytes> frames;
    for (int i = 0; i < warmUp + rounds; ++i) {
      tcpFields f = guestFields(tcpFlags::ack);
      f.sequence = guestIss + 1 + sentByGuest;
      if (c.toGuest) {
        f.acknowledgment = gatewayIss + 1 + sentToGuest + static_cast<std::uint32_t>((i + 1) * burst);
        frames.push_back(frameOf(f));
      } else {
        f.acknowledgment = gatewayIss + 1 + sentToGuest;
        f.sequence += static_cast<std::uint32_t>(i * burst);
        frames.push_back(frameOf(f, std::span(data).first(mss)));
        f.sequence += static_cast<std::uint32_t>(mss);
        frames.push_back(frameOf(f, std::span(data).subspan(mss)));
      }
    }
    std::size_t passed = 0;
    auto round = [&](int i) {
      if (c.toGuest) {
        EXPECT_GE(host.granted - passed, burst) << "the guest's window leaves the host credit";
        network.onTcpFromHost(host.connection, data, now);
        passed += burst;
        network.poll(now);
        network.onGuestFrame(frames[static_cast<std::size_t>(i)], now);
      } else {
        network.onGuestFrame(frames[2 * static_cast<std::size_t>(i)], now);
        network.onGuestFrame(frames[2 * static_cast<std::size_t>(i) + 1], now);
      }
      network.poll(now);
      tick(step);
    };
    for (int i = 0; i < warmUp; ++i) round(i);
    const std::size_t framesBefore = host.frames;
    const std::size_t receivedBefore = host.received;
    {
      allocationCounter counter;
      for (int i = warmUp; i < warmUp + rounds; ++i) round(i);
      total += counter.count();
    }

    // The rounds did relay: a frame per segment or ACK, and every byte.
    const std::size_t framesSent = host.frames - framesBefore;
    if (c.toGuest) {
      EXPECT_EQ(framesSent, 2u * static_cast<std::size_t>(rounds));
      sentToGuest += static_cast<std::uint32_t>((warmUp + rounds) * burst);
    } else {
      EXPECT_EQ(framesSent, static_cast<std::size_t>(rounds));
      EXPECT_EQ(host.received - receivedBefore, static_cast<std::size_t>(rounds) * burst);
      sentByGuest += static_cast<std::uint32_t>((warmUp + rounds) * burst);
    }
    auto last = host.lastSegment();
    EXPECT_TRUE(last.has_value()) << "a TCP segment last";
    if (!last) continue;
    EXPECT_TRUE(last->checksumValid);
    EXPECT_EQ(last->acknowledgment, guestIss + 1 + sentByGuest);
  }
  return total;
}

// 100 bursts 1 ms apart: well within the 200 ms floor of the retransmission timer, so no
// timer expires; every segment and ACK is built in the host's slot.
TEST_F(tcpAllocationTest, steadyStateRelayAllocatesNothing) {
  EXPECT_EQ(allocationsWhileRelaying(100, 1ms), 0u);
}

// Over seconds the retransmission timer's queue entry expires (a later deadline is re-armed
// then) every few hundred milliseconds.
TEST_F(tcpAllocationTest, timerExpiriesDuringARelayAllocateNothing) {
  EXPECT_EQ(allocationsWhileRelaying(400, 5ms), 0u);
}

}  // namespace
}  // namespace tamrinet::usernet::stack
