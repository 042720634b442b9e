// UDP readers and the guest's queue: a flow whose replies fill the queue stops reading, and reads
// again once the queue has drained. Without the wake-up at that point the flow would stay silent
// for good while its datagrams pile up in the host socket.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/usernet_frames.hpp"
#include "usernet/host/udp_host_sockets.hpp"
#include "usernet/host/userspace_device.hpp"

namespace tamrinet::usernet::host {
namespace {

namespace asio = boost::asio;
namespace ts = testsupport;
using asio::ip::udp;
using bytes = std::vector<std::uint8_t>;
using common::ipv4Address;

// Runs the handlers that are ready, and waits a little for more, until `done` or a quiet spell.
template <class Predicate>
void runUntilQuiet(asio::io_context& io, Predicate done) {
  int idleRounds = 0;
  for (int round = 0; round < 5000 && !done() && idleRounds < 50; ++round) {
    io.restart();
    if (io.poll() > 0) {
      idleRounds = 0;
    } else {
      ++idleRounds;
      io.run_one_for(std::chrono::milliseconds(2));
    }
  }
}

std::string datagramText(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

// ---- the readers and their wake-up, with the guest's queue played by the test ----

struct fakeUdpEvents final : udpHostEvents {
  void onUdpFromHost(stack::udpFlowId, std::span<const std::span<const std::uint8_t>> datagrams) override {
    for (auto d : datagrams) received.push_back(datagramText(d));
    queueFull = true;  // as if these replies had filled the guest's queue
  }
  void onUdpFlowFailed(stack::udpFlowId) override { ++failures; }
  void udpError(std::string message) override { errors.push_back(std::move(message)); }
  bool guestQueueFull() const override { return queueFull; }
  void onUdpReaderFailed() override { ++failures; }

  std::vector<std::string> received;
  std::vector<std::string> errors;
  bool queueFull = false;
  int failures = 0;
};

TEST(UdpHostSockets, AFlowThatFoundTheQueueFullReadsAgainAtGuestRoom) {
  asio::io_context io;
  udp::socket peer(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  fakeUdpEvents events;
  udpHostSockets sockets(io.get_executor(), events);
  stack::udpFlowKey key{};
  key.destinationAddress = ipv4Address(127, 0, 0, 1);
  key.destinationPort = peer.local_endpoint().port();
  const stack::udpFlowId id{1};
  sockets.open(id, key);
  const std::string hello = "hello";
  sockets.send(id, std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()));
  sockets.flush();
  runUntilQuiet(io, [&] { return peer.available() > 0; });
  ASSERT_GT(peer.available(), 0u) << "the flow's datagram never reached its peer";
  char in[64];
  udp::endpoint flow;
  ASSERT_EQ(peer.receive_from(asio::buffer(in), flow), hello.size());

  peer.send_to(asio::buffer(std::string("first")), flow);
  runUntilQuiet(io, [&] { return !events.received.empty(); });
  ASSERT_EQ(events.received, std::vector<std::string>{"first"});

  peer.send_to(asio::buffer(std::string("second")), flow);
  runUntilQuiet(io, [] { return false; });
  EXPECT_EQ(events.received.size(), 1u) << "read while the guest's queue was full";

  events.queueFull = false;
  sockets.guestRoom();
  runUntilQuiet(io, [&] { return events.received.size() == 2; });
  EXPECT_EQ(events.received, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(events.failures, 0);
  EXPECT_TRUE(events.errors.empty());
  sockets.closeAll();
}

// ---- the same through a whole userspace network, its queue drained by reading the device ----

// An IPv4 address of this host other than loopback, which the network carries guest UDP to (it
// drops loopback destinations as martians).
std::optional<ipv4Address> nonLoopbackAddress() {
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return std::nullopt;
  std::optional<ipv4Address> found;
  for (ifaddrs* a = all; a != nullptr && !found; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    found = ipv4Address(ntohl(in->sin_addr.s_addr));
  }
  ::freeifaddrs(all);
  return found;
}

struct frameCollector final : device::frameSink {
  void take(std::span<const std::uint8_t> frame) override { frames.emplace_back(frame.begin(), frame.end()); }
  std::vector<bytes> frames;
};

TEST(UserspaceNetworkUdp, AFlowWhoseRepliesFilledTheGuestQueueReceivesAgainOnceItDrains) {
  auto address = nonLoopbackAddress();
  if (!address) GTEST_SKIP() << "no IPv4 address but loopback to send guest UDP to";
  asio::io_context io;
  udp::socket peer(io, udp::endpoint(udp::v4(), 0));
  peer.set_option(asio::socket_base::send_buffer_size(1 << 20));
  hostedNetworkOptions options;
  options.executor = io.get_executor();
  options.resolve = [](const stack::dnsLookup&) { return stack::dnsLookupResult{true, {}}; };
  options.diagnostics = [](std::string_view) {};
  auto opened = openUserspaceDevice(std::move(options));
  ASSERT_TRUE(opened.has_value());
  auto& device = **opened;

  // The guest makes itself known with an ARP request for the gateway, then opens the flow.
  bytes arpRequest = ts::ethernet(ts::broadcastMac, ts::guestMac, ts::typeArp,
                                  ts::arp(1, ts::guestMac, ts::guestAddress, ts::mac{}, ts::gatewayAddress));
  const std::string hello = "hello";
  bytes guestFrame = ts::guestUdpFrame(ts::guestAddress, 40000, *address, peer.local_endpoint().port(),
                                       std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()));
  const std::vector<std::span<const std::uint8_t>> lot{arpRequest, guestFrame};
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await device.WriteFrames(lot); },
                 asio::detached);
  char in[64];
  udp::endpoint flow;
  runUntilQuiet(io, [&] { return peer.available() > 0; });
  ASSERT_GT(peer.available(), 0u) << "the guest's datagram never reached the host";
  ASSERT_EQ(peer.receive_from(asio::buffer(in), flow), hello.size());

  // Full-size replies, about twice what the queue toward the guest holds before its readers
  // pause (64 full frames' bytes), while nobody reads the device: the reader pauses, and the host
  // socket keeps what it can of the rest.
  for (int i = 0; i < 128; ++i) {
    std::string reply = "reply " + std::to_string(i) + " ";
    reply.resize(1400, 'x');
    peer.send_to(asio::buffer(reply), flow);
  }
  runUntilQuiet(io, [] { return false; });

  // The guest reads, burst after burst, until `done` or a quiet spell.
  std::set<std::string> seen;
  frameCollector sink;
  bytes scratch(65535);
  bool reading = false;
  auto guestReads = [&](auto done) {
    runUntilQuiet(io, [&] {
      if (!reading) {
        reading = true;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
          (void)co_await device.ReadFrames(scratch, sink, 64);
          reading = false;
        }, asio::detached);
      }
      for (const auto& frame : sink.frames) {
        auto ethernet = ts::decodeEthernet(frame);
        auto ip = ethernet ? ts::decodeIpv4(ethernet->payload) : std::nullopt;
        auto datagram = ip ? ts::decodeUdp(ip->source, ip->destination, ip->payload) : std::nullopt;
        if (datagram) seen.insert(datagramText(datagram->payload));
      }
      sink.frames.clear();
      return done();
    });
  };
  guestReads([] { return false; });
  ASSERT_GE(seen.size(), 64u) << "the replies did not fill the queue";
  // Once the queue has drained, the flow reads again: what the socket kept, then a last reply.
  peer.send_to(asio::buffer(std::string("after the drain")), flow);
  guestReads([&] { return seen.count("after the drain") == 1; });
  EXPECT_EQ(seen.count("after the drain"), 1u) << "the flow fell silent after the queue had filled ("
                                                << seen.size() << " replies reached the guest)";
  (void)device.Close();
  runUntilQuiet(io, [] { return false; });
}

}  // namespace
}  // namespace tamrinet::usernet::host
