// Port forwards as a packet device may offer them: connections the host accepts, carried to a
// port of the guest; datagrams of host peers, carried to a port of the guest with its answers
// back; and chosen services of the host that guest connections to the gateway's own address
// reach. The userspace device offers this (its network ends the guest's connections itself);
// the native backend does not, since there the host routes to the guest on its own.
//
// Every call is safe from any thread and returns at once: the work happens in the network's
// own tasks. Once the network has ended, a socket handed over is reset and the rest does
// nothing.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/ipv4_address.hpp"

namespace tamrinet::device {

// Names the forward a connection or flow came through, so that they end with it.
using forwardTag = std::uint64_t;

// Where a forward goes in the guest: an address (none: the one the network's DHCP server bound
// to the guest) and a port.
struct guestEndpoint {
  std::optional<common::ipv4Address> address;
  std::uint16_t port = 0;
};

// A service of the host that the guest's TCP connections to the gateway's address and
// gatewayPort reach.
struct hostService {
  forwardTag tag = 0;
  std::uint16_t gatewayPort = 0;
  common::ipv4Address address;
  std::uint16_t port = 0;
};

// A peer of the host that sends datagrams through a UDP forward: each one is a flow of its own
// toward the guest.
struct hostPeer {
  common::ipv4Address address;
  std::uint16_t port = 0;

  friend bool operator==(const hostPeer&, const hostPeer&) = default;
};

// Where the guest's answers on a UDP forward's flows go: the forward's socket, to the peer of
// the flow. The network calls it from its own tasks: it must not block.
class udpForwardReplies {
 public:
  virtual ~udpForwardReplies() = default;
  virtual void sendToPeer(const hostPeer& peer, std::span<const std::uint8_t> datagram) = 0;
};

class guestForwarding {
 public:
  virtual ~guestForwarding() = default;

  // A connection the host accepted: the network opens one to the guest for it and relays the
  // two. It resets the socket when it cannot (no guest address yet, a full table, the guest's
  // reset or silence).
  virtual void connectToGuest(forwardTag tag, boost::asio::ip::tcp::socket socket,
                              guestEndpoint target) = 0;
  // A datagram of a host peer for the guest. The peer's flow starts with its first datagram and
  // ends like any of the network's flows (idle for 90 s); the guest's answers go to `replies`.
  virtual void sendToGuest(forwardTag tag, std::shared_ptr<udpForwardReplies> replies,
                           hostPeer peer, guestEndpoint target,
                           std::vector<std::uint8_t> datagram) = 0;
  // The host services the guest reaches from now on; every other port of the gateway's
  // address stays as it is.
  virtual void setHostServices(std::vector<hostService> services) = 0;
  // Ends every connection and flow that came through the forward.
  virtual void endForward(forwardTag tag) = 0;
};

}  // namespace tamrinet::device
