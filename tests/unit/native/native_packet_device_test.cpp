// The native device over a scripted adapter: what reaches the adapter from the guest, what reaches
// the guest from the adapter, the bounded queue and the ways the device ends.
#include "native/native_packet_device.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "native/arp_dhcp_responder.hpp"

namespace tamrinet::native {
namespace {

namespace asio = boost::asio;
using bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// An adapter whose packets the test supplies and whose writes it records. Reads block until a
// packet is there, the adapter is closed, or a read error is scripted.
class scriptedAdapter final : public packetAdapter {
 public:
  struct shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<bytes> toRead;
    std::vector<bytes> written;
    std::optional<std::string> readError;
    bool closed = false;
    std::atomic<int> closeCalls = 0;  // read by the test while the reader thread runs
    std::atomic<int> readsStarted = 0;
  };

  explicit scriptedAdapter(std::shared_ptr<shared> s) : s_(std::move(s)) {}

  int batchSize() const override { return 0; }  // counts as 1

  common::result<std::size_t> readPackets(std::span<const std::span<std::uint8_t>> buffers,
                                          std::span<std::size_t> sizes) override {
    std::unique_lock lock(s_->mutex);
    ++s_->readsStarted;
    s_->changed.notify_all();
    s_->changed.wait(lock, [&] { return s_->closed || s_->readError || !s_->toRead.empty(); });
    if (s_->closed) return common::fail(common::error(adapterClosedText, common::errorKind::closed));
    if (s_->readError) return common::fail(*s_->readError);
    bytes packet = std::move(s_->toRead.front());
    s_->toRead.pop_front();
    std::copy(packet.begin(), packet.end(), buffers[0].begin());
    sizes[0] = packet.size();
    return 1;
  }

  common::result<void> writePackets(std::span<const std::span<const std::uint8_t>> packets) override {
    std::lock_guard lock(s_->mutex);
    if (s_->closed) return common::fail(common::error(adapterClosedText, common::errorKind::closed));
    for (auto p : packets) s_->written.emplace_back(p.begin(), p.end());
    return {};
  }

  common::result<void> close() override {
    std::lock_guard lock(s_->mutex);
    ++s_->closeCalls;
    s_->closed = true;
    s_->changed.notify_all();
    return {};
  }

 private:
  std::shared_ptr<shared> s_;
};

const macAddress guestA{0x02, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
const macAddress guestB{0x02, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB};

bytes ethernet(const macAddress& source, std::uint16_t type, bytes payload) {
  bytes f = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
  f.insert(f.end(), source.begin(), source.end());
  f.push_back(static_cast<std::uint8_t>(type >> 8));
  f.push_back(static_cast<std::uint8_t>(type));
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// A 20-byte IPv4 header (version 4) followed by `extra` bytes of `fill`.
bytes ipv4Packet(std::size_t extra = 0, std::uint8_t fill = 0xEE) {
  bytes p(20 + extra, fill);
  p[0] = 0x45;
  return p;
}

bytes arpRequest(const macAddress& source, std::array<std::uint8_t, 4> target) {
  bytes arp = {0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01};
  arp.insert(arp.end(), source.begin(), source.end());
  arp.insert(arp.end(), {10, 77, 0, 15, 0, 0, 0, 0, 0, 0});
  arp.insert(arp.end(), target.begin(), target.end());
  return ethernet(source, 0x0806, arp);
}

// A DHCP message of the given type from the guest, as a client sends it before it has an address.
bytes dhcpFrameOfType(const macAddress& source, std::uint8_t type) {
  bytes bootp(240, 0);
  bootp[0] = 1;  // request
  bootp[1] = 1;
  bootp[2] = 6;
  std::copy(source.begin(), source.end(), bootp.begin() + 28);
  bootp[236] = 0x63, bootp[237] = 0x82, bootp[238] = 0x53, bootp[239] = 0x63;
  bootp.insert(bootp.end(), {53, 1, type, 255});
  return buildIPv4UDPFrame(68, 67, bootp, macAddress{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, source,
                           ipv4Address{0, 0, 0, 0}, ipv4Address{255, 255, 255, 255});
}

class nativeDeviceTest : public ::testing::Test {
 protected:
  nativeDeviceTest()
      : adapter(std::make_shared<scriptedAdapter::shared>()),
        device(std::make_unique<nativePacketDevice>(std::make_unique<scriptedAdapter>(adapter),
                                                     io.get_executor())) {}
  // Closing the device releases every operation still waiting on it; the drain lets them end.
  ~nativeDeviceTest() override {
    device.reset();
    drain();
  }

  // Runs the I/O context until `done` holds or two seconds pass; the reader thread posts into it.
  void runUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      io.restart();
      io.run_for(1ms);
    }
  }
  void drain() {
    io.restart();
    io.poll();
  }

  // An operation's outcome once it has finished. The operation owns it together with the test:
  // a helper that gives up waiting, or a test that stops at a failed assertion, leaves nothing on
  // its stack for the operation to write into when the device's close releases it later.
  template <class T>
  using outcome = std::shared_ptr<std::optional<T>>;

  common::result<void> write(const bytes& frame) {
    auto done = std::make_shared<std::optional<common::result<void>>>();
    asio::co_spawn(io, [this, done, frame]() -> asio::awaitable<void> {
      *done = co_await device->WriteFrame(frame);
    }, asio::detached);
    runUntil([&] { return done->has_value(); });
    if (!*done) return common::fail("write did not finish");
    return **done;
  }

  outcome<common::result<bytes>> startRead(std::size_t bufferSize) {
    auto done = std::make_shared<std::optional<common::result<bytes>>>();
    asio::co_spawn(io, [this, bufferSize, done]() -> asio::awaitable<void> {
      bytes buffer(bufferSize);
      auto n = co_await device->ReadFrame(buffer);
      if (n) {
        buffer.resize(*n);
        *done = std::move(buffer);
      } else {
        *done = common::fail(n.error());
      }
    }, asio::detached);
    return done;
  }
  common::result<bytes> read(std::size_t bufferSize = 65535) {
    auto done = startRead(bufferSize);
    runUntil([&] { return done->has_value(); });
    if (!*done) return common::fail("read did not finish");
    return **done;
  }

  void supply(std::vector<bytes> packets) {
    std::lock_guard lock(adapter->mutex);
    for (auto& p : packets) adapter->toRead.push_back(std::move(p));
    adapter->changed.notify_all();
  }
  std::vector<bytes> written() {
    std::lock_guard lock(adapter->mutex);
    return adapter->written;
  }

  asio::io_context io;
  std::shared_ptr<scriptedAdapter::shared> adapter;
  std::unique_ptr<nativePacketDevice> device;
};

TEST_F(nativeDeviceTest, GuestFramesReachTheAdapterOnlyAsBareIPv4Packets) {
  bytes release = dhcpFrameOfType(guestA, 7);
  bytes plain = ethernet(guestA, 0x0800, ipv4Packet(10));
  struct {
    const char* name;
    bytes frame;
    const char* error;        // nullptr: succeeds
    std::optional<bytes> packet;  // what the adapter receives, if anything
  } cases[] = {
      {"IPv4 loses its Ethernet header", plain, nullptr, ipv4Packet(10)},
      {"DHCP release is not answered but passed on", release, nullptr,
       bytes(release.begin() + 14, release.end())},
      {"IPv4 with nothing behind the header", ethernet(guestA, 0x0800, {}), nullptr, std::nullopt},
      {"typed IPv4, shorter than an IPv4 header", ethernet(guestA, 0x0800, bytes(19, 0x45)), nullptr,
       std::nullopt},
      {"typed IPv4, carrying IPv6", ethernet(guestA, 0x0800, bytes(40, 0x60)), nullptr, std::nullopt},
      {"typed IPv4, version 0", ethernet(guestA, 0x0800, bytes(20, 0x05)), nullptr, std::nullopt},
      {"IPv6 is dropped", ethernet(guestA, 0x86DD, bytes(40, 0x60)), nullptr, std::nullopt},
      {"VLAN-tagged is dropped", ethernet(guestA, 0x8100, ipv4Packet()), nullptr, std::nullopt},
      {"ARP for another address", arpRequest(guestA, {10, 77, 0, 2}), nullptr, std::nullopt},
      {"13 bytes", bytes(13, 0), "short Ethernet frame", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = written().size();
    auto outcome = write(c.frame);
    if (c.error) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().message(), c.error);
    } else {
      EXPECT_TRUE(outcome) << outcome.error().message();
    }
    auto now = written();
    if (c.packet) {
      ASSERT_EQ(now.size(), before + 1);
      EXPECT_EQ(now.back(), *c.packet);
    } else {
      EXPECT_EQ(now.size(), before);
    }
  }
}

TEST_F(nativeDeviceTest, AnswersArpAndDhcpToTheGuestInsteadOfTheAdapter) {
  ASSERT_TRUE(write(arpRequest(guestA, {10, 77, 0, 1})));
  ASSERT_TRUE(write(dhcpFrameOfType(guestB, 1)));
  EXPECT_TRUE(written().empty());

  auto arp = read();
  ASSERT_TRUE(arp) << arp.error().message();
  EXPECT_EQ(*arp, *arpResponse(arpRequest(guestA, {10, 77, 0, 1})));
  auto offer = read();
  ASSERT_TRUE(offer) << offer.error().message();
  // The offer goes to the address of the frame that asked, learned before the answer is built.
  EXPECT_EQ(*offer, *dhcpResponse(dhcpFrameOfType(guestB, 1), guestB));
  EXPECT_EQ(device->guestMAC(), guestB);
}

TEST_F(nativeDeviceTest, EveryFrameOfHeaderLengthTeachesTheGuestAddress) {
  EXPECT_EQ(device->guestMAC(), macAddress{});
  ASSERT_TRUE(write(ethernet(guestA, 0x86DD, {})));
  EXPECT_EQ(device->guestMAC(), guestA);
  EXPECT_FALSE(write(bytes(13, 0xBB)));
  EXPECT_EQ(device->guestMAC(), guestA);
}

TEST_F(nativeDeviceTest, AdapterPacketsAreFramedForTheLearnedGuest) {
  bytes nineteen(19, 0x45), ipv6(40, 0x60), twenty = ipv4Packet();
  supply({nineteen, ipv6, twenty});
  auto first = read();
  ASSERT_TRUE(first) << first.error().message();
  // Only the 20-byte IPv4 packet arrives, sent to 00:00:00:00:00:00 before the guest spoke.
  bytes expected = {0, 0, 0, 0, 0, 0, 0x52, 0x54, 0x00, 0x12, 0x34, 0x56, 0x08, 0x00};
  expected.insert(expected.end(), twenty.begin(), twenty.end());
  EXPECT_EQ(*first, expected);
  EXPECT_EQ(first->size(), 34u);

  ASSERT_TRUE(write(ethernet(guestA, 0x0800, ipv4Packet())));
  supply({ipv4Packet(1)});
  auto second = read();
  ASSERT_TRUE(second);
  EXPECT_EQ(bytes(second->begin(), second->begin() + 6), bytes(guestA.begin(), guestA.end()));
}

TEST_F(nativeDeviceTest, ShortBufferLosesOnlyThatFrame) {
  supply({ipv4Packet(120 - 34), ipv4Packet(0, 0)});
  runUntil([&] { return adapter->readsStarted >= 3; });
  auto tooLong = read(100);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().message(), "short buffer");
  auto next = read(100);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->size(), 34u);
}

TEST_F(nativeDeviceTest, FullQueueHoldsTheAdapterBackWithoutLosingPackets) {
  constexpr int total = 300;
  std::vector<bytes> packets;
  for (int i = 0; i < total; ++i) packets.push_back(ipv4Packet(2, static_cast<std::uint8_t>(i)));
  supply(packets);
  // The reader fills the queue and one more frame waits in its hand; then it stops reading.
  runUntil([&] {
    std::lock_guard lock(adapter->mutex);
    return adapter->toRead.size() <= total - nativePacketDevice::queueCapacity - 1;
  });
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lock(adapter->mutex);
    EXPECT_EQ(adapter->toRead.size(), total - nativePacketDevice::queueCapacity - 1);
  }
  for (int i = 0; i < total; ++i) {
    auto frame = read();
    ASSERT_TRUE(frame) << i << ": " << frame.error().message();
    ASSERT_EQ(frame->back(), static_cast<std::uint8_t>(i)) << "out of order or lost at " << i;
  }
}

TEST_F(nativeDeviceTest, CloseReleasesAWaitingReadAndEndsTheDevice) {
  auto pending = startRead(65535);
  runUntil([&] { return adapter->readsStarted >= 1; });
  drain();
  EXPECT_FALSE(pending->has_value());

  EXPECT_TRUE(device->Close());
  runUntil([&] { return pending->has_value(); });
  ASSERT_TRUE(pending->has_value());
  ASSERT_FALSE(**pending);
  EXPECT_EQ((*pending)->error().message(), "EOF");
  EXPECT_EQ((*pending)->error().kind(), common::errorKind::endOfStream);

  EXPECT_TRUE(device->Close());  // a second call does nothing
  EXPECT_EQ(adapter->closeCalls.load(), 1);

  // After the close a reply cannot be queued, and a packet meets the closed adapter.
  auto reply = write(arpRequest(guestA, {10, 77, 0, 1}));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "EOF");
  auto packet = write(ethernet(guestA, 0x0800, ipv4Packet()));
  ASSERT_FALSE(packet);
  EXPECT_EQ(packet.error().message(), "file already closed");
}

TEST_F(nativeDeviceTest, AfterAReadErrorQueuedFramesAndRepliesStillArrive) {
  supply({ipv4Packet(1, 0x11)});
  runUntil([&] { return adapter->readsStarted >= 2; });
  {
    std::lock_guard lock(adapter->mutex);
    adapter->readError = "Read failed: broken";
    adapter->changed.notify_all();
  }
  ASSERT_TRUE(write(arpRequest(guestA, {10, 77, 0, 1})));
  auto queued = read();
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->back(), 0x11);
  auto reply = read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->size(), 42u);
  // The device is still open: writes reach the adapter, a read waits until the close.
  ASSERT_TRUE(write(ethernet(guestA, 0x0800, ipv4Packet())));
  EXPECT_EQ(written().size(), 1u);
  auto pending = startRead(65535);
  drain();
  EXPECT_FALSE(pending->has_value());
  device->Close();
  runUntil([&] { return pending->has_value(); });
  ASSERT_TRUE(pending->has_value());
  EXPECT_FALSE(**pending);
}

TEST_F(nativeDeviceTest, FramesNeverCarryHalfOfTwoGuestAddresses) {
  constexpr int rounds = 4000;
  std::vector<bytes> packets(rounds, ipv4Packet());
  supply(packets);
  const bytes fromA = ethernet(guestA, 0x86DD, {}), fromB = ethernet(guestB, 0x86DD, {});
  // The guest changes its address while the reader thread frames packets. Joined however the
  // test leaves: its writes finish without the reads below.
  std::jthread changer([&] {
    asio::io_context own;
    for (int i = 0; i < rounds; ++i) {
      asio::co_spawn(own, device->WriteFrame(i % 2 ? fromA : fromB), asio::detached);
      own.run();
      own.restart();
    }
  });
  int mixed = 0;
  for (int i = 0; i < rounds; ++i) {
    auto frame = read();
    ASSERT_TRUE(frame);
    const macAddress to = macAddress::fromBytes(*frame);
    if (to != guestA && to != guestB && to != macAddress{}) ++mixed;
  }
  EXPECT_EQ(mixed, 0);
}

TEST(NativeAdapterRequest, AsksForTheFixedTunnelTypeGuidAndMtu) {
  adapterRequest r = nativeAdapterRequest("tamritap0");
  EXPECT_EQ(r.name, "tamritap0");
  EXPECT_EQ(r.tunnelType, "VM");
  EXPECT_EQ(r.requestedGUID.data1, 0x78F19425u);
  EXPECT_EQ(r.requestedGUID.data2, 0x8D1A);
  EXPECT_EQ(r.requestedGUID.data3, 0x4C58);
  EXPECT_EQ(r.requestedGUID.data4, (std::array<std::uint8_t, 8>{0x9A, 0x7E, 0x55, 0x56, 0x38, 0xE2, 0x12, 0x41}));
  EXPECT_EQ(r.mtu, 1500);
}

}  // namespace
}  // namespace tamrinet::native
