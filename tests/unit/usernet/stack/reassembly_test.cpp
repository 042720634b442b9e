#include <algorithm>
#include <numeric>

#include "network_fixture.hpp"
#include "usernet/stack/ipv4_reassembly.hpp"

namespace tamrinet::usernet::stack {
namespace {

// An echo request whose 96-byte ICMP message is cut into four 24-byte fragments.
class reassemblyTest : public networkTest {
 protected:
  void SetUp() override { announceGuest(); }

  static bytes message(std::uint16_t sequence) {
    return icmpEcho(8, 1, sequence, pattern(88, static_cast<std::uint8_t>(sequence)));
  }

  static std::vector<bytes> fragmentsOf(std::uint16_t identification) {
    ipv4Fields f;
    f.protocol = 1;
    f.identification = identification;
    return ipv4Fragments(f, message(identification), 24);
  }

  // A fragment of datagram `identification` carrying message bytes [offset, offset + length).
  static bytes piece(std::uint16_t identification, std::size_t offset, std::size_t length,
                     bool more) {
    ipv4Fields f;
    f.protocol = 1;
    f.identification = identification;
    f.fragmentOffset = offset;
    f.moreFragments = more;
    bytes whole = message(identification);
    whole.resize(std::max(whole.size(), offset + length), 0);
    return ipv4(f, std::span(whole).subspan(offset, length));
  }

  void send(const bytes& packet) { fromGuest(ethernet(gatewayMac, guestMac, typeIpv4, packet)); }

  // The echo replies sent since the last call, by sequence number.
  std::vector<std::uint16_t> replies() {
    std::vector<std::uint16_t> sequences;
    for (const auto& packet : takeIpv4()) {
      EXPECT_EQ(packet.payload.size(), 96u);
      std::uint16_t sequence = static_cast<std::uint16_t>(packet.payload[6] << 8 | packet.payload[7]);
      EXPECT_EQ(packet.payload, icmpEcho(0, 1, sequence, pattern(88, static_cast<std::uint8_t>(sequence))));
      sequences.push_back(sequence);
    }
    return sequences;
  }
};

TEST_F(reassemblyTest, fragmentsInEveryOrderMakeTheDatagram) {
  std::vector<int> order(4);
  std::iota(order.begin(), order.end(), 0);
  std::uint16_t id = 100;
  do {
    auto fragments = fragmentsOf(id);
    for (std::size_t i = 0; i < order.size(); ++i) {
      EXPECT_TRUE(replies().empty()) << "answered before the last fragment";
      send(fragments[static_cast<std::size_t>(order[i])]);
    }
    EXPECT_EQ(replies(), std::vector<std::uint16_t>{id});
    ++id;
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(network.counters().datagramsReassembled, 24u);
}

TEST_F(reassemblyTest, interleavedDatagramsAndExactDuplicatesAreFine) {
  auto a = fragmentsOf(1);
  auto b = fragmentsOf(2);
  for (const bytes* p : {&a[0], &b[3], &a[1], &a[1], &b[0], &a[3], &b[1], &a[0], &b[2], &a[2]})
    send(*p);
  EXPECT_EQ(replies(), (std::vector<std::uint16_t>{2, 1}));
  // Late duplicates of a finished datagram start an entry that never completes, and expires.
  send(a[1]);
  advance(ipv4Reassembler::timeout);
  EXPECT_TRUE(replies().empty());
  EXPECT_EQ(network.counters().datagramsTimedOut, 1u);
}

TEST_F(reassemblyTest, overlappingFragmentsGiveUpTheDatagram) {
  struct part {
    std::size_t offset;
    std::size_t length;
    bool more;
  };
  struct variant {
    const char* name;
    std::vector<part> parts;
  };
  const variant variants[] = {
      {"second overlaps the first", {{0, 24, true}, {16, 24, true}, {40, 56, false}}},
      {"first overlaps the second", {{24, 24, true}, {0, 32, true}, {48, 48, false}}},
      {"inside another", {{0, 48, true}, {8, 16, true}, {48, 48, false}}},
      {"same offset, longer", {{0, 24, true}, {0, 48, true}, {48, 48, false}}},
      {"data past the end", {{48, 24, false}, {72, 24, true}, {0, 48, true}}},
      {"a second, different end", {{48, 48, false}, {0, 24, true}, {24, 8, false}}},
  };
  std::uint16_t id = 500;
  for (const auto& v : variants) {
    for (const auto& p : v.parts) send(piece(id, p.offset, p.length, p.more));
    EXPECT_TRUE(replies().empty()) << v.name;
    ++id;
  }
  EXPECT_EQ(network.counters().fragmentsOverlapping, std::size(variants));

  // The last datagram was given up by its last fragment, so nothing of it is held: a clean copy
  // with the same identification is reassembled.
  for (const bytes& fragment : fragmentsOf(505)) send(fragment);
  EXPECT_EQ(replies(), std::vector<std::uint16_t>{505});
}

TEST_F(reassemblyTest, unusableFragmentsAreRefused) {
  send(piece(9, 0, 20, true));      // not a multiple of 8 before the end
  send(piece(9, 65472, 48, false));  // would end past 65535 bytes
  EXPECT_EQ(network.counters().fragmentsInvalid, 2u);
  EXPECT_FALSE(network.nextDeadline()) << "nothing was held";
}

TEST_F(reassemblyTest, anIncompleteDatagramExpiresAfterTheTimeout) {
  auto early = fragmentsOf(1);
  auto late = fragmentsOf(2);
  for (int i = 0; i < 3; ++i) {
    send(early[static_cast<std::size_t>(i)]);
    send(late[static_cast<std::size_t>(i)]);
  }
  advance(ipv4Reassembler::timeout - 1ms);
  send(early[3]);
  EXPECT_EQ(replies(), std::vector<std::uint16_t>{1});
  advance(1ms);
  send(late[3]);
  EXPECT_TRUE(replies().empty());
  EXPECT_EQ(network.counters().datagramsTimedOut, 1u);
}

// The bounds, checked on the reassembler itself.
TEST(ipv4ReassemblerBounds, aFloodOfDatagramsKeepsCountAndMemoryBounded) {
  ipv4Reassembler reassembler;
  instant now = 0s;
  std::size_t evicted = 0;
  // Many datagrams that never complete, each a train of tiny fragments.
  for (std::uint16_t id = 0; id < 300; ++id) {
    for (std::size_t offset = 0; offset < 2400; offset += 8) {
      ipv4Fields f;
      f.identification = id;
      f.fragmentOffset = offset + 8;  // offset 0 never comes
      f.moreFragments = true;
      bytes packet = ipv4(f, pattern(8));
      auto result = reassembler.add(*wire::ipv4Packet::check(packet), now);
      ASSERT_EQ(result.what, ipv4Reassembler::outcome::incomplete);
      evicted += result.evicted;
      ASSERT_LE(reassembler.datagramCount(), ipv4Reassembler::maxDatagrams);
      ASSERT_LE(reassembler.bytesCharged(), ipv4Reassembler::maxBytes);
    }
    now += 1ms;
  }
  EXPECT_GT(evicted, 0u);

  // A real datagram still gets through, even the largest one.
  ipv4Fields f;
  f.identification = 4242;
  bytes payload = pattern(65515);
  std::optional<reassembledDatagram> whole;
  for (const bytes& fragment : ipv4Fragments(f, payload, 1480)) {
    auto result = reassembler.add(*wire::ipv4Packet::check(fragment), now);
    if (result.datagram) whole = std::move(result.datagram);
    ASSERT_LE(reassembler.bytesCharged(), ipv4Reassembler::maxBytes);
  }
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->payload, payload);
  EXPECT_EQ(whole->header.payloadLength, 65515u);
  EXPECT_EQ(whole->header.identification, 4242);
}

// To make room the oldest datagram is given up, never the one the new fragment belongs to.
TEST(ipv4ReassemblerBounds, theOldestOtherDatagramIsGivenUp) {
  ipv4Reassembler reassembler;
  auto add = [&](std::uint16_t id, std::size_t offset, std::size_t length, bool more,
                 instant now) {
    ipv4Fields f;
    f.identification = id;
    f.fragmentOffset = offset;
    f.moreFragments = more;
    bytes packet = ipv4(f, pattern(length));
    return reassembler.add(*wire::ipv4Packet::check(packet), now);
  };

  // By count: the table is full of datagrams begun a millisecond apart.
  for (std::uint16_t id = 0; id < ipv4Reassembler::maxDatagrams; ++id)
    add(id, 0, 8, true, std::chrono::milliseconds(id));
  EXPECT_EQ(add(1000, 0, 8, true, 100ms).evicted, 1u);
  EXPECT_EQ(reassembler.nextDeadline(), 1ms + ipv4Reassembler::timeout) << "datagram 0 went";
  EXPECT_EQ(add(1, 8, 8, false, 100ms).what, ipv4Reassembler::outcome::complete);
  EXPECT_EQ(add(0, 8, 8, false, 100ms).what, ipv4Reassembler::outcome::incomplete);

  // By bytes: the oldest datagram grows until the others must make room for it.
  ipv4Reassembler::result last;
  reassembler = ipv4Reassembler();
  add(1, 0, 8, true, 0ms);
  for (std::uint16_t id = 10; id < 25; ++id)
    for (std::size_t offset = 0; offset < 64000; offset += 1000)
      ASSERT_EQ(add(id, offset, 1000, true, std::chrono::milliseconds(id)).evicted, 0u);
  std::size_t end = 8;
  while (last.evicted == 0 && end < 60000) {
    last = add(1, end, 1000, true, 100ms);
    end += 1000;
  }
  ASSERT_EQ(last.evicted, 1u);
  EXPECT_EQ(add(1, end, 8, false, 100ms).what, ipv4Reassembler::outcome::complete)
      << "the growing datagram was kept";
  EXPECT_EQ(add(10, 64000, 8, false, 100ms).what, ipv4Reassembler::outcome::incomplete)
      << "the oldest other went";
  EXPECT_EQ(add(11, 64000, 8, false, 100ms).what, ipv4Reassembler::outcome::complete);
}

}  // namespace
}  // namespace tamrinet::usernet::stack
