// IPv4 at the gateway: header checks, the loopback ("martian") filter, reassembly of the guest's
// fragments, dispatch by protocol; and on the way out, address resolution and fragmentation to
// the 1500-byte MTU (RFC 791 section 3.2), TTL 64.
#include "usernet/stack/network_impl.hpp"

#include <algorithm>

namespace tamrinet::usernet::stack {
namespace {

// Fragment data must be a multiple of 8 bytes, except in the last fragment.
constexpr std::size_t fragmentData = (linkMtu - wire::ipv4Repr::headerLength) / 8 * 8;  // 1480

}  // namespace

void virtualNetwork::impl::onIpv4(std::span<const std::uint8_t> bytes, instant now) {
  auto packet = wire::ipv4Packet::check(bytes);
  if (!packet) {
    switch (packet.error()) {
      case wire::malformed::badVersion:
        ++counters.ipv4BadVersion;
        break;
      case wire::malformed::badHeaderLength:
        ++counters.ipv4BadHeaderLength;
        break;
      case wire::malformed::badLength:
        ++counters.ipv4BadTotalLength;
        break;
      default:
        ++counters.ipv4Truncated;
        break;
    }
    return;
  }
  if (dropMartian(*packet, now)) return;
  if (!packet->isFragment()) {
    dispatch(wire::ipv4Repr::parse(*packet), packet->payload(), now);
    return;
  }
  ++counters.fragmentsReceived;
  auto result = reassembler_.add(*packet, now);
  rearm(timerKind::reassembly);
  counters.fragmentsOverLimit += result.evicted;
  switch (result.what) {
    case ipv4Reassembler::outcome::invalid:
      ++counters.fragmentsInvalid;
      break;
    case ipv4Reassembler::outcome::overlap:
      ++counters.fragmentsOverlapping;
      break;
    case ipv4Reassembler::outcome::incomplete:
      break;
    case ipv4Reassembler::outcome::complete:
      ++counters.datagramsReassembled;
      dispatch(result.datagram->header, result.datagram->payload, now);
      break;
  }
}

bool virtualNetwork::impl::dropMartian(const wire::ipv4Packet& packet, instant now) {
  bool loopbackSource = packet.source().isLoopback();
  if (!loopbackSource && !packet.destination().isLoopback()) return false;
  ++counters.ipv4Martian;
  if (martian_.allow(loopbackSource, now)) host_.martianPacket(loopbackSource, {__FILE_NAME__, __LINE__});
  return true;
}

void virtualNetwork::impl::dispatch(const wire::ipv4Repr& header,
                                    std::span<const std::uint8_t> payload, instant now) {
  switch (header.protocol) {
    case wire::ipProtocol::icmp:
      onIcmp(header, payload, now);
      break;
    case wire::ipProtocol::tcp:
      onTcp(header, payload, now);
      break;
    case wire::ipProtocol::udp:
      onUdp(header, payload, now);
      break;
    default:
      ++counters.ipv4UnknownProtocol;
      break;
  }
}

void virtualNetwork::impl::sendIpv4(outboundPacket packet, instant now) {
  const common::ipv4Address destination = packet.destination;
  if (destination.isBroadcast()) {
    transmit(wire::macAddress::broadcast(), packet);
    return;
  }
  bool multicast = (destination.value() >> 28) == 0xE;
  if (destination.isUnspecified() || destination.isLoopback() || multicast ||
      packet.payload.size() > wire::ipv4MaximumTotal - wire::ipv4Repr::headerLength) {
    ++counters.ipv4Unroutable;
    return;
  }
  if (auto hardware = arp_.lookup(destination)) {
    transmit(*hardware, packet);
    return;
  }
  const auto queued = arp_.enqueue(std::move(packet), now);
  rearm(timerKind::arp);
  switch (queued) {
    case arpResolver::queued::askNow:
      sendArpRequest(destination);
      break;
    case arpResolver::queued::waiting:
      break;
    case arpResolver::queued::dropped:
      ++counters.arpQueueDropped;
      break;
  }
}

void virtualNetwork::impl::transmit(wire::macAddress destination, const outboundPacket& packet) {
  wire::ipv4Repr header;
  header.source = packet.source;
  header.destination = packet.destination;
  header.protocol = packet.protocol;
  header.ttl = defaultTtl;
  header.identification = nextIdentification_++;

  std::span<const std::uint8_t> rest = packet.payload;
  const bool fragmented = rest.size() > linkMtu - wire::ipv4Repr::headerLength;
  std::size_t offset = 0;
  do {
    std::size_t take = fragmented ? std::min(rest.size(), fragmentData) : rest.size();
    header.fragmentOffset = offset;
    header.moreFragments = take < rest.size();
    header.payloadLength = take;
    auto out = beginFrame(destination, wire::etherType::ipv4);
    header.emit(out);
    std::copy_n(rest.begin(), take, out.begin() + wire::ipv4Repr::headerLength);
    sendFrame(header.totalLength());
    rest = rest.subspan(take);
    offset += take;
  } while (!rest.empty());
}

}  // namespace tamrinet::usernet::stack
