// The network's deadlines as the host sees them: nextDeadline() across every table at once, and
// nothing left armed once nothing waits.
#include <tuple>

#include "network_fixture.hpp"
#include "usernet/stack/arp_resolver.hpp"
#include "usernet/stack/dns_lookups.hpp"
#include "usernet/stack/ipv4_reassembly.hpp"
#include "usernet/stack/udp_flows.hpp"

namespace tamrinet::usernet::stack {
namespace {

using std::chrono::seconds;

// A guest at an address the gateway has not yet resolved, so its answers wait for ARP.
constexpr ipv4Address unannouncedGuest{10, 77, 0, 9};
constexpr ipv4Address remoteHost{192, 0, 2, 1};

class networkTimersTest : public networkTest {
 protected:
  void toGateway(const bytes& packet) {
    fromGuest(ethernet(gatewayMac, guestMac, typeIpv4, packet));
  }

  // A DNS query of the guest at `unannouncedGuest`, to the gateway, in two IPv4 fragments.
  static std::vector<bytes> fragmentedDnsQuery() {
    ipv4Fields f;
    f.source = unannouncedGuest;
    f.identification = 77;
    bytes datagram = udp(unannouncedGuest, gatewayAddress, 5353, 53, dnsQuery(1, "timers.test", 1));
    auto fragments = ipv4Fragments(f, datagram, 24);
    EXPECT_EQ(fragments.size(), 2u);
    return fragments;
  }

  seconds since(instant start) const { return std::chrono::duration_cast<seconds>(now - start); }
};

TEST_F(networkTimersTest, eachTableRunsAtItsOwnDeadlineThroughOneQueue) {
  const instant start = now;
  toGateway(fragmentedDnsQuery()[0]);  // reassembly: given up at +30 s
  advance(1s);
  fromGuest(guestUdpFrame(unannouncedGuest, 5353, gatewayAddress, 53, dnsQuery(2, "slow.test", 1)));
  ASSERT_EQ(host.lookups.size(), 1u);  // never answered: forgotten at +31 s
  advance(1s);
  fromGuest(guestUdpFrame(unannouncedGuest, 4000, remoteHost, 9, pattern(4)));  // idle end at +92 s
  ASSERT_EQ(host.opened.size(), 1u);
  network.onUdpFromHost(host.opened[0].id, pattern(8), now);  // waits for ARP: asked at +2 s
  EXPECT_EQ(network.counters().arpRequestsSent, 1u);

  // What each deadline did: ARP requests sent, packets given up with their address, datagrams,
  // lookups and flows timed out, all counted from the start.
  using effects = std::tuple<seconds, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
                             std::uint64_t>;
  const effects expected[] = {
      {3s, 2, 0, 0, 0, 0},  {4s, 3, 0, 0, 0, 0},  {5s, 3, 1, 0, 0, 0},
      {30s, 3, 1, 1, 0, 0}, {31s, 3, 1, 1, 1, 0}, {92s, 3, 1, 1, 1, 1},
  };
  std::vector<effects> seen;
  while (auto deadline = network.nextDeadline()) {
    ASSERT_LT(seen.size(), std::size(expected)) << "a deadline too many at +" << since(start).count();
    ASSERT_GT(*deadline, now) << "a deadline that has already passed";
    now = *deadline;
    network.onTimer(now);
    const auto& c = network.counters();
    seen.emplace_back(since(start), c.arpRequestsSent, c.arpQueueDropped, c.datagramsTimedOut,
                      c.dnsLookupsTimedOut, c.udpFlowsIdleClosed);
  }
  EXPECT_EQ(seen, std::vector<effects>(std::begin(expected), std::end(expected)));
  EXPECT_EQ(host.closed, std::vector<udpFlowId>{host.opened[0].id});
}

TEST_F(networkTimersTest, noDeadlineIsLeftOnceNothingWaits) {
  const instant start = now;
  auto fragments = fragmentedDnsQuery();
  toGateway(fragments[0]);
  EXPECT_EQ(network.nextDeadline(), start + ipv4Reassembler::timeout);

  // The datagram completes: its deadline goes, the lookup's comes.
  advance(5s);
  toGateway(fragments[1]);
  ASSERT_EQ(host.lookups.size(), 1u);
  EXPECT_EQ(network.counters().datagramsReassembled, 1u);
  EXPECT_EQ(network.nextDeadline(), start + 5s + dnsLookupTable::timeout);

  // The lookup is answered: its deadline goes, and the response waits for ARP.
  advance(1s);
  network.onResolved(host.lookups[0].id, dnsLookupResult{true, {}}, now);
  EXPECT_EQ(network.counters().arpRequestsSent, 1u);
  EXPECT_EQ(network.nextDeadline(), start + 6s + arpResolver::retryInterval);

  // The guest answers: the response leaves, and nothing is left to wait for.
  host.takeFrames();
  advance(500ms);
  fromGuest(ethernet(gatewayMac, guestMac, typeArp,
                     arp(2, guestMac, unannouncedGuest, gatewayMac, gatewayAddress)));
  auto packets = takeIpv4();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].destination, unannouncedGuest);
  EXPECT_EQ(network.nextDeadline(), std::nullopt);

  // A flow whose host socket fails takes its idle deadline with it.
  fromGuest(guestUdpFrame(unannouncedGuest, 4000, remoteHost, 9, pattern(4)));
  ASSERT_EQ(host.opened.size(), 1u);
  EXPECT_EQ(network.nextDeadline(), now + udpFlowTable::idleTimeout);
  network.onUdpFlowFailed(host.opened[0].id);
  EXPECT_EQ(network.nextDeadline(), std::nullopt);
}

}  // namespace
}  // namespace tamrinet::usernet::stack
