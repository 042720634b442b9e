#include "usernet/host/userspace_device.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/usernet_frames.hpp"

namespace tamrinet::usernet::host {
namespace {

namespace asio = boost::asio;
namespace ts = testsupport;
using bytes = std::vector<std::uint8_t>;
using common::ipv4Address;

// Runs the io_context until `done` holds, or until nothing has been ready for a while (the
// network's work is posted handlers and, for lookups, a short hop; waiting tasks stay suspended).
template <class Predicate>
void runUntil(asio::io_context& io, Predicate done) {
  // Counts rounds in a row whose poll found nothing ready. Each such round waits at most 2 ms, so
  // twenty of them make up to about 40 ms of quiet; the limit of 2000 rounds ends the loop even if
  // handlers keep coming. A predicate that is always false therefore means "run until quiet".
  int idleRounds = 0;
  for (int round = 0; round < 2000 && !done() && idleRounds < 20; ++round) {
    // A context that ran out of work is stopped, and a stopped one runs nothing until it is
    // restarted.
    io.restart();
    if (io.poll() > 0) {
      idleRounds = 0;
    } else {
      ++idleRounds;
      io.run_one_for(std::chrono::milliseconds(2));
    }
  }
}

// Runs what is ready, and whatever that makes ready in turn, without waiting for timers or other
// threads. This suits the bare channel, where a coroutine still suspended afterwards is truly
// waiting.
void runIdle(asio::io_context& io) {
  io.restart();
  while (io.poll() > 0) {
  }
}

// ---- the device over a bare channel: what it passes on and how it reads ----

class deviceOverChannelTest : public ::testing::Test {
 protected:
  deviceOverChannelTest()
      : channel(std::make_shared<frameChannel>(io.get_executor())),
        device(std::make_unique<userspaceDevice>(channel)) {}

  // What the network's side would take now.
  std::vector<bytes> takeAll() {
    std::vector<bytes> frames;
    guestFrameBatch batch;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      const auto taken = co_await channel->takeFromGuest(batch);
      if (!taken) co_return;
      for (const auto& f : batch) frames.push_back(f);
      channel->recycle(batch);
    }, asio::detached);
    runIdle(io);
    return frames;
  }

  // Declared first because the channel takes its executor during construction; members are
  // destroyed in reverse, so the device and the channel go before the context.
  asio::io_context io;
  std::shared_ptr<frameChannel> channel;
  std::unique_ptr<userspaceDevice> device;
};

TEST_F(deviceOverChannelTest, passesFramesOfFourteenTo65535BytesAndRefusesTheRest) {
  std::vector<std::string> errors;
  // Two pairs on either side of the limits: 13 and 14 bytes, 65535 and 65536. They are written
  // alternately, so each good frame follows a refused one and shows that a refusal leaves the
  // device usable.
  bytes small(13), large(65536), shortest(14, 0xAB), largest(65535, 7);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (auto* f : {&small, &shortest, &large, &largest}) {
      auto r = co_await device->WriteFrame(*f);
      errors.push_back(r ? "" : r.error().message());
    }
  }, asio::detached);
  runIdle(io);
  EXPECT_EQ(errors, (std::vector<std::string>{"invalid Ethernet frame length 13", "",
                                              "invalid Ethernet frame length 65536", ""}));
  // Nothing of the refused frames reached the network.
  EXPECT_EQ(takeAll(), (std::vector<bytes>{shortest, largest}));
}

// A lot stops at its first refused frame, having passed on the frames before it.
TEST_F(deviceOverChannelTest, aLotPassesItsFramesUpToTheFirstRefusedOne) {
  bytes a(14, 1), b(60, 2), small(13), c(70, 3);
  // Spans only view the vectors, which stay in this scope until the write has finished. The valid
  // frame after the short one must not show up on the network's side.
  const std::vector<std::span<const std::uint8_t>> lot{a, b, small, c};
  std::optional<common::result<void>> written;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    written = co_await device->WriteFrames(lot);
  }, asio::detached);
  runIdle(io);
  // The outer check says that the coroutine finished, the inner one that it finished with an
  // error.
  ASSERT_TRUE(written && !written->has_value());
  EXPECT_EQ(written->error().message(), "invalid Ethernet frame length 13");
  EXPECT_EQ(takeAll(), (std::vector<bytes>{a, b}));
}

TEST_F(deviceOverChannelTest, closeWakesAWaitingReadAndActsOnce) {
  std::optional<common::result<std::size_t>> waiting;
  bytes buffer(65535);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { waiting = co_await device->ReadFrame(buffer); },
                 asio::detached);
  runIdle(io);
  EXPECT_FALSE(waiting.has_value()) << "nothing was sent: the read must wait";
  EXPECT_TRUE(device->Close().has_value());
  // A second close also reports success.
  EXPECT_TRUE(device->Close().has_value());
  runIdle(io);
  // Closing ends the pending read with an error, not with a frame of length zero.
  ASSERT_TRUE(waiting.has_value());
  EXPECT_FALSE(waiting->has_value());

  std::optional<common::result<std::size_t>> after;
  std::optional<common::result<void>> write;
  bytes frame(60);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    after = co_await device->ReadFrame(buffer);
    write = co_await device->WriteFrame(frame);
  }, asio::detached);
  runIdle(io);
  // Both optionals filled means that neither call suspended for good on the closed device.
  ASSERT_TRUE(after && write);
  EXPECT_FALSE(after->has_value());
  EXPECT_FALSE(write->has_value());
}

// ---- the device with its network ----

struct capturedLines {
  // The sink keeps a pointer to this object, so it has to outlive the device that writes to it;
  // the tests declare it before the device for that reason.
  std::mutex mu;
  std::vector<std::string> lines;
  lineSink sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    };
  }
};

std::unique_ptr<device::packetDevice> openTestDevice(asio::io_context& io, capturedLines& lines) {
  hostedNetworkOptions options;
  options.executor = io.get_executor();
  // Every lookup gets the same fixed result, so no test depends on real name resolution.
  options.resolve = [](const stack::dnsLookup&) { return stack::dnsLookupResult{true, {}}; };
  options.diagnostics = lines.sink();
  auto device = openUserspaceDevice(std::move(options));
  // A fatal assertion needs a function returning void; here the failure is recorded and null is
  // returned.
  EXPECT_TRUE(device.has_value());
  return device ? std::move(*device) : nullptr;
}

bytes arpRequestForGateway(ts::mac from) {
  return ts::ethernet(ts::broadcastMac, from, ts::typeArp,
                      ts::arp(1, from, ts::guestAddress, ts::mac{}, ts::gatewayAddress));
}

TEST(userspaceDeviceTest, answersArpAndSaysNothingOnItsOwn) {
  asio::io_context io;
  capturedLines lines;
  auto device = openTestDevice(io, lines);
  bytes buffer(65535);
  std::optional<common::result<std::size_t>> got;
  // This one read stays pending across both halves of the test: it must be empty after the quiet
  // spell and is then completed by the ARP reply.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await device->ReadFrame(buffer); },
                 asio::detached);
  runUntil(io, [] { return false; });
  EXPECT_FALSE(got.has_value()) << "the network sent a frame before the guest wrote one";

  bytes request = arpRequestForGateway(ts::guestMac);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await device->WriteFrame(request); },
                 asio::detached);
  runUntil(io, [&] { return got.has_value(); });
  ASSERT_TRUE(got && got->has_value());
  // The read gives the frame's length; only that much of the buffer is valid.
  auto frame = ts::decodeEthernet(std::span(buffer.data(), **got));
  ASSERT_TRUE(frame);
  auto reply = ts::decodeArp(frame->payload);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->operation, 2);
  EXPECT_EQ(reply->senderMac, ts::gatewayMac);

  // Closed while the switch waits for the next frame: one line at level error.
  (void)device->Close();
  runUntil(io, [&] {
    std::lock_guard lock(lines.mu);
    return !lines.lines.empty();
  });
  ASSERT_EQ(lines.lines.size(), 1u);
  EXPECT_NE(lines.lines[0].find(" level=error msg=\"cannot receive packets from pipe, disconnecting: "
                                "cannot read size from socket: EOF\"\n"),
            std::string::npos)
      << lines.lines[0];
}

TEST(userspaceDeviceTest, eachDeviceHasAFreshNetwork) {
  asio::io_context io;
  capturedLines lines;
  std::vector<std::string> offered;
  for (int round = 0; round < 2; ++round) {
    auto device = openTestDevice(io, lines);
    bytes discover = ts::ethernet(
        ts::broadcastMac, ts::guestMac, ts::typeIpv4,
        ts::ipv4({.source = ipv4Address(0), .destination = ipv4Address(0xFFFFFFFF)},
                 ts::udp(ipv4Address(0), ipv4Address(0xFFFFFFFF), 68, 67,
                         ts::dhcpMessage(1, ts::guestMac, 7 + round))));
    bytes buffer(65535);
    std::optional<common::result<std::size_t>> got;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await device->WriteFrame(discover);
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await device->ReadFrame(buffer); },
                   asio::detached);
    runUntil(io, [&] { return got.has_value(); });
    ASSERT_TRUE(got && got->has_value());
    auto ip = ts::decodeIpv4(ts::decodeEthernet(std::span(buffer.data(), **got))->payload);
    ASSERT_TRUE(ip);
    auto udp = ts::decodeUdp(ip->source, ip->destination, ip->payload);
    // The offered address is read from bytes 16 to 19 of the DHCP message, hence at least 20
    // bytes.
    ASSERT_TRUE(udp && udp->payload.size() >= 20);
    offered.push_back(ipv4Address(udp->payload[16], udp->payload[17], udp->payload[18],
                                  udp->payload[19]).toString());
    (void)device->Close();
    // Runs what closing made ready while this round's buffers, which the coroutines refer to,
    // still exist.
    runUntil(io, [] { return false; });
  }
  EXPECT_EQ(offered, (std::vector<std::string>{"10.77.0.2", "10.77.0.2"}));
}

}  // namespace
}  // namespace tamrinet::usernet::host
