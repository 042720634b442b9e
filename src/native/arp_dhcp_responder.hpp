// The native backend's answers to its guest: ARP for the gateway's address and DHCP DISCOVER and
// REQUEST, computed from the request and the fixed addresses alone (no lease table, every guest
// offered the same address). Pure: no state, no I/O, no errors; anything unrecognised gets no
// reply and the caller decides what becomes of it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "native/native_network.hpp"

namespace tamrinet::native {

using frameBytes = std::vector<std::uint8_t>;

// The 42-byte reply to an ARP request (operation 1) for gatewayIP; the caller has seen EtherType
// 0x0806. Nothing but the length, the operation and the target address is examined.
std::optional<frameBytes> arpResponse(std::span<const std::uint8_t> frame);

// The 316-byte OFFER to a DISCOVER or ACK to a REQUEST, sent from gatewayMAC to `guestMAC` and
// broadcast at the IPv4 level; the caller has seen EtherType 0x0800.
std::optional<frameBytes> dhcpResponse(std::span<const std::uint8_t> frame, const macAddress& guestMAC);

// An Ethernet/IPv4/UDP frame around `payload` (copied): DF set, TTL 64, identification 1, no UDP
// checksum.
frameBytes buildIPv4UDPFrame(std::uint16_t sourcePort, std::uint16_t destinationPort,
                             std::span<const std::uint8_t> payload, const macAddress& destinationMAC,
                             const macAddress& sourceMAC, const ipv4Address& sourceIP,
                             const ipv4Address& destinationIP);

// The Internet checksum (RFC 791) of an IPv4 header, as the value to store big-endian.
std::uint16_t ipv4Checksum(std::span<const std::uint8_t> header);

}  // namespace tamrinet::native
