// The DHCP server of the virtual network (UDP port 67 of every address). Every request binds the
// client's hardware address to an address of the pool 10.77.0.2-10.77.0.254 for the life of the
// network; DISCOVER gets OFFER, REQUEST gets ACK, NAK is never sent.
//
// Invariants: a hardware address has at most one binding and an address is bound at most once;
// the table never holds more than the 253 addresses of the pool.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/ipv4_address.hpp"

namespace tamrinet::usernet::stack {

struct dhcpReply {
  std::vector<std::uint8_t> payload;  // the BOOTP message, sent from 10.77.0.1 port 67
  common::ipv4Address destination;    // 255.255.255.255 or the request's source address
  std::uint16_t destinationPort = 0;
};

struct dhcpOutcome {
  std::optional<dhcpReply> reply;
  std::optional<std::string> errorLine;  // a diagnostic line at level error
};

class dhcpServer {
 public:
  // payload: the UDP payload of a datagram to port 67; source and sourcePort: its sender.
  dhcpOutcome onRequest(std::span<const std::uint8_t> payload, common::ipv4Address source,
                        std::uint16_t sourcePort);

  // The address bound to a client hardware address, if any.
  std::optional<common::ipv4Address> addressOf(std::span<const std::uint8_t> hardwareAddress) const;

 private:
  struct binding {
    std::vector<std::uint8_t> hardwareAddress;  // chaddr, hlen bytes
    common::ipv4Address address;
  };

  std::optional<common::ipv4Address> bind(std::span<const std::uint8_t> hardwareAddress);

  std::vector<binding> bindings_;  // in order of binding; addresses ascend with it
};

}  // namespace tamrinet::usernet::stack
