// A virtual network driven by a test: frames in through onGuestFrame, everything the network
// asks of its host recorded, time advanced by hand with the timers run as the host would.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "support/recording_network_host.hpp"
#include "support/usernet_frames.hpp"
#include "usernet/stack/network.hpp"

namespace tamrinet::usernet::stack {

using namespace std::chrono_literals;
using namespace testsupport;

class networkTest : public ::testing::Test {
 protected:
  explicit networkTest(const networkLimits& limits = {}) : network(host, {}, limits) {}

  void TearDown() override { EXPECT_LE(host.largestFrame, 1514u) << "a frame over the MTU"; }

  void fromGuest(const bytes& frame) { network.onGuestFrame(frame, now); }

  // Moves the clock to now + step, calling onTimer at each deadline on the way.
  void advance(std::chrono::nanoseconds step) {
    const instant target = now + step;
    for (int i = 0; i < 100000; ++i) {
      auto deadline = network.nextDeadline();
      if (!deadline || *deadline > target) break;
      now = std::max(now, *deadline);
      network.onTimer(now);
    }
    now = target;
  }

  // The guest asks for the gateway's hardware address: afterwards the switch knows guestMac
  // and the gateway knows guestAddress -> guestMac. The ARP reply is taken.
  void announceGuest(mac hardware = guestMac, ipv4Address address = guestAddress) {
    fromGuest(ethernet(broadcastMac, hardware, typeArp, arp(1, hardware, address, {}, gatewayAddress)));
    auto frames = host.takeFrames();
    ASSERT_EQ(frames.size(), 1u);
  }

  // The IPv4 packets of the frames sent since the last take, each checked to be a well formed
  // IPv4 frame from the gateway to `destination`.
  std::vector<decodedIpv4> takeIpv4(mac destination = guestMac) {
    std::vector<decodedIpv4> packets;
    for (const auto& frame : host.takeFrames()) {
      auto eth = decodeEthernet(frame);
      EXPECT_TRUE(eth && eth->type == typeIpv4 && eth->source == gatewayMac &&
                  eth->destination == destination);
      if (!eth) continue;
      auto ip = decodeIpv4(eth->payload);
      EXPECT_TRUE(ip && ip->headerChecksumValid);
      if (ip) packets.push_back(std::move(*ip));
    }
    return packets;
  }

  recordingNetworkHost host;
  virtualNetwork network;
  instant now = 1000s;
};

}  // namespace tamrinet::usernet::stack
