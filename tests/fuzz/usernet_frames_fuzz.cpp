// Fuzz target: one virtual network fed with arbitrary input read as a script of events: guest
// frames (raw, or with a well-formed IPv4 header around fuzzed contents so the fuzzer reaches the
// protocols quickly), datagrams and failures of host sockets, resolver answers, time steps with
// the timers run as the host runs them, and disconnections.
//
// Script record: one operation byte, a 16-bit length, that many bytes of data (cut short at the
// end of the input). The host below checks the network's promises and traps when one breaks.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "fuzz_reader.hpp"
#include "usernet/stack/network.hpp"

namespace {

using namespace tamrinet;
using namespace tamrinet::usernet::stack;
using tamrinet::fuzz::reader;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

class checkingHost : public networkHost {
 public:
  std::span<std::uint8_t> guestFrameSlot() override { return slot; }
  void sendGuestFrame(std::size_t length) override { check(length >= 14 && length <= 1514); }
  std::size_t guestQueueRoom() const override { return 64; }
  void udpOpen(udpFlowId id, const udpFlowKey& key) override {
    check(id.value != 0 && open.count(id) == 0);
    check(!key.destinationAddress.isBroadcast() && !key.destinationAddress.isLoopback() &&
          !key.destinationAddress.isLinkLocal() && (key.destinationAddress.value() >> 24) != 0);
    open.insert(id);
  }
  void udpSend(udpFlowId id, std::span<const std::uint8_t> payload) override {
    check(open.count(id) == 1 && payload.size() <= 65507);
  }
  void udpClose(udpFlowId id) override {
    check(open.count(id) == 1);
    open.erase(id);
  }
  bool resolve(lookupId id, const dnsLookup& lookup) override {
    check(pending.count(id) == 0);
    pending.emplace(id, lookup);
    return true;
  }
  void tcpConnect(tcpConnectionId, const tcpFlowKey&) override {}
  std::size_t tcpSend(tcpConnectionId, std::span<const std::uint8_t> data) override {
    return data.size();
  }
  void tcpShutdownSend(tcpConnectionId) override {}
  void tcpGrant(tcpConnectionId, std::size_t) override {}
  void tcpClose(tcpConnectionId) override {}
  void tcpAbort(tcpConnectionId) override {}
  void diagnostic(diagnosticLevel, std::string message) override { check(!message.empty()); }
  void martianPacket(bool, sourcePosition) override {}

  std::set<udpFlowId> open;
  std::array<std::uint8_t, 1514> slot{};
  std::map<lookupId, dnsLookup> pending;
};

constexpr std::uint8_t guestMac[6] = {0x02, 0x00, 0x00, 0xAA, 0xBB, 0x01};
constexpr std::uint8_t gatewayMac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};

common::ipv4Address pickAddress(std::uint8_t selector, reader& in) {
  switch (selector % 8) {
    case 0: return common::ipv4Address(10, 77, 0, 1);
    case 1: return common::ipv4Address(255, 255, 255, 255);
    case 2: return common::ipv4Address(10, 77, 0, 2);
    case 3: return common::ipv4Address(127, 0, 0, 1);
    case 4: return common::ipv4Address(169, 254, 169, 254);
    case 5: return common::ipv4Address(0, 0, 0, 0);
    case 6: return common::ipv4Address(198, 51, 100, 7);
    default: return common::ipv4Address(in.u32());
  }
}

// Ethernet to the gateway + IPv4 header with a correct length and checksum + fuzzed payload.
std::vector<std::uint8_t> ipv4Frame(reader& in) {
  std::uint8_t selectors = in.byte();
  auto source = pickAddress(selectors >> 4, in);
  auto destination = pickAddress(selectors & 0x0F, in);
  std::uint8_t protocol = in.byte();
  std::uint16_t flagsAndOffset = in.u16();
  std::uint16_t identification = in.u16();
  auto payload = in.rest();
  std::vector<std::uint8_t> frame(gatewayMac, gatewayMac + 6);
  frame.insert(frame.end(), guestMac, guestMac + 6);
  frame.insert(frame.end(), {0x08, 0x00});
  std::size_t total = std::min<std::size_t>(20 + payload.size(), 65535);
  std::uint8_t header[20] = {0x45, 0, static_cast<std::uint8_t>(total >> 8),
                             static_cast<std::uint8_t>(total), static_cast<std::uint8_t>(identification >> 8),
                             static_cast<std::uint8_t>(identification),
                             static_cast<std::uint8_t>(flagsAndOffset >> 8),
                             static_cast<std::uint8_t>(flagsAndOffset), 64, protocol, 0, 0};
  auto s = source.bytes();
  auto d = destination.bytes();
  std::copy(s.begin(), s.end(), header + 12);
  std::copy(d.begin(), d.end(), header + 16);
  std::uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += static_cast<std::uint32_t>(header[i] << 8 | header[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  header[10] = static_cast<std::uint8_t>(~sum >> 8);
  header[11] = static_cast<std::uint8_t>(~sum);
  frame.insert(frame.end(), header, header + 20);
  frame.insert(frame.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(total - 20));
  return frame;
}

dnsLookupResult lookupResult(reader& in) {
  dnsLookupResult result;
  result.failed = (in.byte() & 1) != 0;
  for (int n = in.byte() % 8; n > 0 && !in.empty(); --n) {
    std::uint8_t kind = in.byte();
    auto bytes = in.take(kind >> 3);
    std::string text(bytes.begin(), bytes.end());
    if (kind & 0x80) text.append(300, 'a');  // longer than a DNS label or name may be
    switch (kind % 5) {
      case 0: result.records.push_back({dnsType::A, common::ipv4Address(in.u32())}); break;
      case 1: result.records.push_back({dnsType::CNAME, text}); break;
      case 2: result.records.push_back({dnsType::MX, dnsMx{in.u16(), text}}); break;
      case 3: result.records.push_back({dnsType::TXT, dnsTxt{{text, std::string(300, 'x')}}}); break;
      default: result.records.push_back({dnsType::SRV, dnsSrv{in.u16(), in.u16(), in.u16(), text}}); break;
    }
  }
  return result;
}

template <class Map>
auto pick(const Map& items, std::uint8_t index) {
  auto it = items.begin();
  std::advance(it, index % items.size());
  return it;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  checkingHost host;
  virtualNetwork network(host);
  instant now = std::chrono::seconds(1);
  reader script(std::span<const std::uint8_t>(data, size));

  while (!script.empty()) {
    std::uint8_t operation = script.byte();
    reader in(script.take(script.u16()));
    switch (operation % 8) {
      case 0:
      case 1:
        network.onGuestFrame(in.rest(), now);
        break;
      case 2: {
        auto frame = ipv4Frame(in);
        network.onGuestFrame(frame, now);
        break;
      }
      case 3: {  // time passes; the host runs the timers at their deadlines
        instant target = now + std::chrono::milliseconds(in.u16()) * 4;
        for (int i = 0; i < 1000; ++i) {
          auto deadline = network.nextDeadline();
          if (!deadline || *deadline > target) break;
          now = std::max(now, *deadline);
          network.onTimer(now);
          auto next = network.nextDeadline();
          check(!next || *next > now);  // a deadline that does not move would spin the host
        }
        now = target;
        break;
      }
      case 4:
        if (!host.open.empty()) {
          udpFlowId id = *pick(host.open, in.byte());
          network.onUdpFromHost(id, in.rest(), now);
        }
        break;
      case 5:
        if (!host.open.empty()) network.onUdpFlowFailed(*pick(host.open, in.byte()));
        break;
      case 6:
        if (!host.pending.empty()) {
          auto it = pick(host.pending, in.byte());
          lookupId id = it->first;
          if ((in.byte() & 3) != 0) host.pending.erase(it);  // sometimes answered twice
          network.onResolved(id, lookupResult(in), now);
        }
        break;
      default:
        network.onGuestDisconnected();
        break;
    }
  }
  return 0;
}
