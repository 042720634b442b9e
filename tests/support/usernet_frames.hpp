// Frame builders and decoders for tests of the virtual network. They are written byte by byte,
// independently of src/wire, so a fault there cannot hide behind the same fault here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/ipv4_address.hpp"

namespace tamrinet::testsupport {

using bytes = std::vector<std::uint8_t>;
using mac = std::array<std::uint8_t, 6>;
using common::ipv4Address;

inline constexpr mac gatewayMac{0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
inline constexpr mac broadcastMac{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
inline constexpr mac guestMac{0x02, 0x00, 0x00, 0xAA, 0xBB, 0x01};
inline constexpr ipv4Address gatewayAddress{10, 77, 0, 1};
inline constexpr ipv4Address guestAddress{10, 77, 0, 2};

inline constexpr std::uint16_t typeIpv4 = 0x0800;
inline constexpr std::uint16_t typeArp = 0x0806;

// RFC 1071 checksum of the bytes, straightforward.
std::uint16_t onesComplementChecksum(std::span<const std::uint8_t> data);

bytes ethernet(mac destination, mac source, std::uint16_t type, std::span<const std::uint8_t> payload);
bytes arp(std::uint16_t operation, mac senderMac, ipv4Address senderIp, mac targetMac,
          ipv4Address targetIp);

struct ipv4Fields {
  ipv4Address source = guestAddress;
  ipv4Address destination = gatewayAddress;
  std::uint8_t protocol = 17;
  std::uint16_t identification = 1;
  bool dontFragment = false;
  bool moreFragments = false;
  std::size_t fragmentOffset = 0;  // bytes
  std::uint8_t ttl = 64;
  bytes options;  // a multiple of 4 bytes
};
bytes ipv4(const ipv4Fields& fields, std::span<const std::uint8_t> payload);
// The packet's payload split into chunks of `chunk` bytes (a multiple of 8), as IPv4 fragments.
std::vector<bytes> ipv4Fragments(const ipv4Fields& fields, std::span<const std::uint8_t> payload,
                                 std::size_t chunk);

bytes udp(ipv4Address source, ipv4Address destination, std::uint16_t sourcePort,
          std::uint16_t destinationPort, std::span<const std::uint8_t> payload);
bytes icmpEcho(std::uint8_t type, std::uint16_t identifier, std::uint16_t sequence,
               std::span<const std::uint8_t> data);

// A UDP datagram from the guest in a whole frame to the gateway's hardware address.
bytes guestUdpFrame(ipv4Address source, std::uint16_t sourcePort, ipv4Address destination,
                    std::uint16_t destinationPort, std::span<const std::uint8_t> payload,
                    mac sourceMac = guestMac);

// A deterministic payload of n bytes.
bytes pattern(std::size_t n, std::uint8_t seed = 1);

// Messages of the DHCP and DNS servers, minimal and well formed.
bytes dhcpMessage(std::uint8_t messageType, mac clientMac, std::uint32_t transaction,
                  std::optional<ipv4Address> requestedAddress = std::nullopt);
bytes dnsQuery(std::uint16_t id, const std::string& name, std::uint16_t type);

// Decoders of what the network sends. Each returns nothing when the bytes do not hold a well
// formed header; checksums are reported, not enforced.
struct decodedEthernet {
  mac destination{};
  mac source{};
  std::uint16_t type = 0;
  bytes payload;
};
std::optional<decodedEthernet> decodeEthernet(std::span<const std::uint8_t> frame);

struct decodedArp {
  std::uint16_t operation = 0;
  mac senderMac{};
  ipv4Address senderIp;
  mac targetMac{};
  ipv4Address targetIp;
};
std::optional<decodedArp> decodeArp(std::span<const std::uint8_t> payload);

struct decodedIpv4 {
  ipv4Address source;
  ipv4Address destination;
  std::uint8_t protocol = 0;
  std::uint8_t ttl = 0;
  std::uint16_t identification = 0;
  bool dontFragment = false;
  bool moreFragments = false;
  std::size_t fragmentOffset = 0;
  bool headerChecksumValid = false;
  bytes payload;  // exactly total length minus header
};
std::optional<decodedIpv4> decodeIpv4(std::span<const std::uint8_t> packet);

struct decodedUdp {
  std::uint16_t sourcePort = 0;
  std::uint16_t destinationPort = 0;
  bool checksumValid = false;  // over the pseudo-header; a zero field counts as invalid here
  bytes payload;
};
std::optional<decodedUdp> decodeUdp(ipv4Address source, ipv4Address destination,
                                    std::span<const std::uint8_t> datagram);

}  // namespace tamrinet::testsupport
