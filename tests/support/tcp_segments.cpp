/*
 * Builds TCP segments from field values and takes segments apart again for tests. Building goes
 * from options to header to payload, and the checksum is patched in last because it covers all of
 * them. Decoding refuses bytes whose header cannot be located, but records a bad checksum or bad
 * options in the result, so a test can assert on them. Both directions share one checksum routine,
 * which needs the same two addresses the IP header carries.
 */
#include "support/tcp_segments.hpp"

namespace tamrinet::testsupport {
namespace {

void put16(bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put32(bytes& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{get16(b, at)} << 16 | get16(b, at + 2);
}

// Sums a 12-byte pseudo-header and then the segment. With the checksum field still zero the result
// is the value to store; over a segment that already holds its correct checksum the result is 0,
// which is what decodeTcp tests for.
std::uint16_t tcpChecksum(ipv4Address source, ipv4Address destination,
                          std::span<const std::uint8_t> segment) {
  bytes summed;
  put32(summed, source.value());
  put32(summed, destination.value());
  summed.push_back(0);
  summed.push_back(6);
  put16(summed, static_cast<std::uint16_t>(segment.size()));
  summed.insert(summed.end(), segment.begin(), segment.end());
  return onesComplementChecksum(summed);
}

bytes optionBytes(const tcpOptionFields& o) {
  bytes out;
  if (o.mss) {
    out.insert(out.end(), {2, 4});
    put16(out, *o.mss);
  }
  if (o.windowScale) out.insert(out.end(), {1, 3, 3, *o.windowScale});
  if (o.sackPermitted) out.insert(out.end(), {1, 1, 4, 2});
  if (o.timestamp) {
    out.insert(out.end(), {1, 1, 8, 10});
    put32(out, o.timestamp->value);
    put32(out, o.timestamp->echo);
  }
  if (!o.sack.empty()) {
    // The two NOPs keep the option a multiple of 4 bytes long. The length byte counts kind, length
    // and 8 bytes a block, so two blocks give 18, or 20 bytes with the NOPs.
    out.insert(out.end(), {1, 1, 5, static_cast<std::uint8_t>(2 + 8 * o.sack.size())});
    for (const sackBlock& b : o.sack) {
      put32(out, b.left);
      put32(out, b.right);
    }
  }
  out.insert(out.end(), o.raw.begin(), o.raw.end());
  while (out.size() % 4 != 0) out.push_back(0);
  return out;
}

// Reads the options area; false when an option's length was wrong for its kind or ran past
// the header.
bool readOptions(std::span<const std::uint8_t> area, decodedTcp& d) {
  std::size_t i = 0;
  while (i < area.size()) {
    const std::uint8_t kind = area[i];
    if (kind == 0) return true;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= area.size()) return false;
    const std::size_t length = area[i + 1];
    // A length below 2 would make length - 2 wrap around, and a length of 0 would keep i from
    // moving on.
    if (length < 2 || i + length > area.size()) return false;
    auto body = area.subspan(i + 2, length - 2);
    switch (kind) {
      case 2:
        if (length != 4) return false;
        d.mss = get16(body, 0);
        break;
      case 3:
        if (length != 3) return false;
        d.windowScale = body[0];
        break;
      case 4:
        if (length != 2) return false;
        d.sackPermitted = true;
        break;
      case 5:
        if ((length - 2) % 8 != 0 || length == 2) return false;
        for (std::size_t b = 0; b < body.size(); b += 8) {
          d.sack.push_back({get32(body, b), get32(body, b + 4)});
        }
        break;
      case 8:
        if (length != 10) return false;
        d.timestamp = tcpTimestampOption{get32(body, 0), get32(body, 4)};
        break;
      // An unknown kind is stepped over by its length, so the options after it are still read.
      default:
        break;
    }
    i += length;
  }
  return true;
}

}  // namespace

bytes tcpSegment(ipv4Address source, ipv4Address destination, const tcpFields& f,
                 std::span<const std::uint8_t> payload) {
  const bytes options = optionBytes(f.options);
  const std::size_t headerLength = 20 + options.size();
  bytes out;
  put16(out, f.sourcePort);
  put16(out, f.destinationPort);
  put32(out, f.sequence);
  put32(out, f.acknowledgment);
  // The offset sits in the upper four bits: a 20-byte header is 5 words and gives 0x50. Four bits
  // reach 15 words, so a truthful field leaves room for at most 40 bytes of options.
  out.push_back(static_cast<std::uint8_t>(f.dataOffset.value_or(headerLength / 4) << 4));
  out.push_back(f.flags);
  put16(out, f.window);
  put16(out, 0);  // checksum, below
  put16(out, 0);  // urgent pointer
  out.insert(out.end(), options.begin(), options.end());
  out.insert(out.end(), payload.begin(), payload.end());
  // Must run while bytes 16 and 17 are still zero, and after the payload is in place.
  const std::uint16_t sum = tcpChecksum(source, destination, out);
  out[16] = static_cast<std::uint8_t>(sum >> 8);
  out[17] = static_cast<std::uint8_t>(sum);
  return out;
}

bytes guestTcpFrame(ipv4Address source, ipv4Address destination, const tcpFields& fields,
                    std::span<const std::uint8_t> payload, mac sourceMac) {
  ipv4Fields ip;
  ip.source = source;
  ip.destination = destination;
  ip.protocol = 6;
  ip.dontFragment = true;
  return ethernet(gatewayMac, sourceMac, typeIpv4,
                  ipv4(ip, tcpSegment(source, destination, fields, payload)));
}

std::optional<decodedTcp> decodeTcp(ipv4Address source, ipv4Address destination,
                                    std::span<const std::uint8_t> s) {
  if (s.size() < 20) return std::nullopt;
  // The division drops the low four bits: 0x60 gives 6 words, 24 bytes.
  const std::size_t headerLength = std::size_t{s[12]} / 16 * 4;
  if (headerLength < 20 || headerLength > s.size()) return std::nullopt;
  decodedTcp d;
  d.sourcePort = get16(s, 0);
  d.destinationPort = get16(s, 2);
  d.sequence = get32(s, 4);
  d.acknowledgment = get32(s, 8);
  d.flags = s[13];
  d.window = get16(s, 14);
  d.headerLength = headerLength;
  // The pseudo-header takes its length from the size of s, so s must end where the segment ends.
  d.checksumValid = tcpChecksum(source, destination, s) == 0;
  d.optionsWellFormed = readOptions(s.subspan(20, headerLength - 20), d);
  d.payload.assign(s.begin() + static_cast<std::ptrdiff_t>(headerLength), s.end());
  return d;
}

}  // namespace tamrinet::testsupport
