// The port forwards of one hosted network, on its strand: accepted host connections made into
// connections toward the guest (their sockets go to tcpHostSockets), host peers' datagrams made
// into flows toward the guest, and the host services that guest connections to the gateway's
// own address reach. It remembers which forward each connection and flow came through, so that
// deleting a forward ends them.
//
// The network's host (hosted_network.cpp) asks it first on the calls it may own: a tcpConnect
// to the gateway's address (a host service), udpSend and udpClose of a forwarded flow, and the
// end of any connection.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "device/guest_forwarding.hpp"
#include "usernet/host/tcp_host_sockets.hpp"
#include "usernet/stack/network.hpp"

namespace tamrinet::usernet::host {

class forwardedTraffic {
 public:
  forwardedTraffic(stack::virtualNetwork& network, tcpHostSockets& sockets);

  // ---- from the forwards (posted to the strand) ----
  void connectToGuest(device::forwardTag tag, boost::asio::ip::tcp::socket socket,
                      const device::guestEndpoint& target, stack::instant now);
  void sendToGuest(device::forwardTag tag,
                   const std::shared_ptr<device::udpForwardReplies>& replies,
                   const device::hostPeer& peer, const device::guestEndpoint& target,
                   std::span<const std::uint8_t> datagram, stack::instant now);
  void setHostServices(std::vector<device::hostService> services);
  void endForward(device::forwardTag tag, stack::instant now);

  // ---- from the network's calls ----
  // The host service a guest connection reaches, when key is one (the connection is then the
  // service's forward's).
  std::optional<boost::asio::ip::tcp::endpoint> serviceFor(stack::tcpConnectionId id,
                                                           const stack::tcpFlowKey& key);
  void connectionEnded(stack::tcpConnectionId id);
  // False when the flow is not a forwarded one (the caller's own sockets carry it).
  bool sendToPeer(stack::udpFlowId id, std::span<const std::uint8_t> datagram);
  bool flowEnded(stack::udpFlowId id);
  // The network stops: nothing is forwarded any more.
  void stop();

 private:
  // One host peer of one forward.
  struct peerKey {
    device::forwardTag tag = 0;
    device::hostPeer peer;
    friend bool operator==(const peerKey&, const peerKey&) = default;
  };
  struct peerKeyHash {
    std::size_t operator()(const peerKey& k) const {
      return std::hash<std::uint64_t>{}(k.tag * 0x9E3779B97F4A7C15ull ^
                                        (std::uint64_t{k.peer.address.value()} << 16) ^
                                        k.peer.port);
    }
  };
  struct flow {
    peerKey key;
    std::shared_ptr<device::udpForwardReplies> replies;
  };

  stack::virtualNetwork& network_;
  tcpHostSockets& sockets_;
  std::vector<device::hostService> services_;
  std::unordered_map<stack::tcpConnectionId, device::forwardTag> connections_;
  std::unordered_map<stack::udpFlowId, flow> flows_;
  std::unordered_map<peerKey, stack::udpFlowId, peerKeyHash> flowOfPeer_;
};

}  // namespace tamrinet::usernet::host
