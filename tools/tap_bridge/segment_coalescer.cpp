#include "segment_coalescer.hpp"

#include <algorithm>
#include <optional>

#include "wire/checksum.hpp"
#include "wire/ethernet.hpp"
#include "wire/ipv4.hpp"
#include "wire/tcp.hpp"

namespace tamrinet::tools {

namespace {

constexpr std::uint16_t etherTypeIpv4 = 0x0800;
constexpr std::size_t ipOffset = wire::ethernetHeaderLength;
constexpr std::size_t tcpOffset = ipOffset + wire::ipv4MinimumHeader;
constexpr std::uint8_t tcpEce = 0x40, tcpCwr = 0x80;
// virtio_net_hdr: flags, gso_type (linux/virtio_net.h).
constexpr std::uint8_t vnetNeedsChecksum = 1;
constexpr std::uint8_t vnetGsoTcpv4 = 1;
constexpr std::size_t tcpChecksumField = 16;

struct segment {
  std::size_t tcpHeaderLength;
  std::uint32_t sequence;
  std::uint8_t flags;
  std::uint16_t window;
  std::span<const std::uint8_t> payload;
};

std::optional<segment> joinable(std::span<const std::uint8_t> frame) {
  auto ethernet = wire::ethernetFrame::check(frame);
  if (!ethernet || ethernet->etherType() != etherTypeIpv4) return std::nullopt;
  auto ip = wire::ipv4Packet::check(ethernet->payload());
  if (!ip || ip->headerLength() != wire::ipv4MinimumHeader || ip->isFragment() ||
      ip->protocol() != wire::ipProtocol::tcp) {
    return std::nullopt;
  }
  auto tcp = wire::tcpPacket::check(ip->payload());
  if (!tcp) return std::nullopt;
  const std::uint8_t flags = tcp->flags();
  constexpr std::uint8_t ends = wire::tcpFlag::syn | wire::tcpFlag::fin | wire::tcpFlag::rst |
                                wire::tcpFlag::urg | tcpEce | tcpCwr;
  if ((flags & wire::tcpFlag::ack) == 0 || (flags & ends) != 0 || tcp->payload().empty()) {
    return std::nullopt;
  }
  return segment{tcp->headerLength(), tcp->sequence(), flags, tcp->window(), tcp->payload()};
}

bool equalBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                std::size_t from, std::size_t to) {
  return std::equal(a.begin() + from, a.begin() + to, b.begin() + from);
}

// Everything but the sequence number, flags, window and checksums, as GRO compares it.
bool sameFlow(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
              std::size_t tcpHeaderLength) {
  return equalBytes(a, b, 0, ipOffset) &&                                // hardware addresses
         a[ipOffset + 1] == b[ipOffset + 1] &&                            // TOS
         (a[ipOffset + 6] & 0x40) == (b[ipOffset + 6] & 0x40) &&          // don't fragment
         a[ipOffset + 8] == b[ipOffset + 8] &&                            // TTL
         equalBytes(a, b, ipOffset + 12, ipOffset + 20) &&                // IP addresses
         equalBytes(a, b, tcpOffset, tcpOffset + 4) &&                    // ports
         equalBytes(a, b, tcpOffset + 8, tcpOffset + 13) &&               // ACK, data offset
         equalBytes(a, b, tcpOffset + 20, tcpOffset + tcpHeaderLength);  // options
}

void put16(std::span<std::uint8_t> at, std::uint16_t value) {  // network order
  at[0] = static_cast<std::uint8_t>(value >> 8);
  at[1] = static_cast<std::uint8_t>(value);
}

void putLittle16(std::uint8_t* at, std::size_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

common::ipv4Address addressAt(std::span<const std::uint8_t> bytes) {
  return common::ipv4Address(bytes[0], bytes[1], bytes[2], bytes[3]);
}

}  // namespace

std::span<const tapWrite> segmentCoalescer::coalesce(
    std::span<const std::span<const std::uint8_t>> frames) {
  writes_.clear();
  joinedUsed_ = 0;
  for (std::size_t i = 0; i < frames.size();) {
    const auto first = joinable(frames[i]);
    std::size_t end = i + 1;
    if (first) {
      const std::size_t segmentSize = first->payload.size();
      std::size_t ipLength = wire::ipv4MinimumHeader + first->tcpHeaderLength + segmentSize;
      segment last = *first;
      bool push = false;
      // Only a full-size segment may have another behind it.
      while (end < frames.size() && last.payload.size() == segmentSize) {
        const auto next = joinable(frames[end]);
        if (!next || next->tcpHeaderLength != first->tcpHeaderLength ||
            !sameFlow(frames[i], frames[end], first->tcpHeaderLength) ||
            next->sequence != last.sequence + static_cast<std::uint32_t>(last.payload.size()) ||
            next->payload.size() > segmentSize ||
            ipLength + next->payload.size() > wire::ipv4MaximumTotal) {
          break;
        }
        push = push || (last.flags & wire::tcpFlag::psh) != 0;
        ipLength += next->payload.size();
        last = *next;
        ++end;
      }
      if (end > i + 1) {
        push = push || (last.flags & wire::tcpFlag::psh) != 0;
        if (joinedUsed_ == joined_.size()) joined_.emplace_back();
        std::vector<std::uint8_t>& joined = joined_[joinedUsed_++];
        const std::size_t headers = tcpOffset + first->tcpHeaderLength;
        joined.assign(frames[i].begin(), frames[i].begin() + static_cast<std::ptrdiff_t>(headers));
        for (std::size_t k = i; k < end; ++k) {
          const auto payload = joinable(frames[k])->payload;
          joined.insert(joined.end(), payload.begin(), payload.end());
        }
        std::span<std::uint8_t> ip(joined.data() + ipOffset, wire::ipv4MinimumHeader);
        put16(ip.subspan(2), static_cast<std::uint16_t>(ipLength));
        put16(ip.subspan(10), 0);
        put16(ip.subspan(10), wire::internetChecksum(ip));
        std::span<std::uint8_t> tcp(joined.data() + tcpOffset, joined.size() - tcpOffset);
        if (push) tcp[13] |= wire::tcpFlag::psh;
        put16(tcp.subspan(14), last.window);
        // A partial checksum: the pseudo-header's sum, which the receiver's offload completes.
        wire::checksumAccumulator pseudo;
        pseudo.addPseudoHeader(addressAt(ip.subspan(12)), addressAt(ip.subspan(16)),
                               wire::ipProtocol::tcp, tcp.size());
        put16(tcp.subspan(tcpChecksumField), static_cast<std::uint16_t>(~pseudo.finish()));
        tapWrite write;
        write.header[0] = vnetNeedsChecksum;
        write.header[1] = vnetGsoTcpv4;
        putLittle16(&write.header[2], headers);
        putLittle16(&write.header[4], segmentSize);
        putLittle16(&write.header[6], tcpOffset);
        putLittle16(&write.header[8], tcpChecksumField);
        write.frame = joined;
        writes_.push_back(write);
        i = end;
        continue;
      }
    }
    writes_.push_back(tapWrite{{}, frames[i]});
    ++i;
  }
  return writes_;
}

}  // namespace tamrinet::tools
