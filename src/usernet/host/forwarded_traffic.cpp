#include "usernet/host/forwarded_traffic.hpp"

#include "usernet/host/socket_reset.hpp"
#include "wire/gateway_addresses.hpp"

namespace tamrinet::usernet::host {

namespace asio = boost::asio;
using asio::ip::tcp;

forwardedTraffic::forwardedTraffic(stack::virtualNetwork& network, tcpHostSockets& sockets)
    : network_(network), sockets_(sockets) {}

void forwardedTraffic::connectToGuest(device::forwardTag tag, tcp::socket socket,
                                      const device::guestEndpoint& target, stack::instant now) {
  auto address = target.address ? target.address : network_.guestAddress();
  auto id = address ? network_.openTcpToGuest(*address, target.port, now) : std::nullopt;
  if (!id) {
    resetAndClose(socket);  // nobody to connect to: the host's peer hears so at once
    return;
  }
  connections_[*id] = tag;
  sockets_.adopt(*id, std::move(socket));
}

void forwardedTraffic::sendToGuest(device::forwardTag tag,
                                   const std::shared_ptr<device::udpForwardReplies>& replies,
                                   const device::hostPeer& peer,
                                   const device::guestEndpoint& target,
                                   std::span<const std::uint8_t> datagram, stack::instant now) {
  const peerKey key{tag, peer};
  auto known = flowOfPeer_.find(key);
  if (known == flowOfPeer_.end()) {
    auto address = target.address ? target.address : network_.guestAddress();
    auto id = address ? network_.openUdpToGuest(*address, target.port, now) : std::nullopt;
    if (!id) return;  // a datagram to nobody is lost, as on any link
    flows_[*id] = flow{key, replies};
    known = flowOfPeer_.emplace(key, *id).first;
  }
  network_.onUdpFromHost(known->second, datagram, now);
}

void forwardedTraffic::setHostServices(std::vector<device::hostService> services) {
  services_ = std::move(services);
  std::vector<std::uint16_t> ports;
  for (const auto& service : services_) ports.push_back(service.gatewayPort);
  network_.setHostServicePorts(ports);  // the guest's subnet rule lets these through
}

void forwardedTraffic::endForward(device::forwardTag tag, stack::instant now) {
  // Collected first: each end comes back through connectionEnded and flowEnded.
  std::vector<stack::tcpConnectionId> connections;
  for (const auto& [id, of] : connections_) {
    if (of == tag) connections.push_back(id);
  }
  std::vector<stack::udpFlowId> flows;
  for (const auto& [id, f] : flows_) {
    if (f.key.tag == tag) flows.push_back(id);
  }
  for (auto id : connections) network_.abortTcp(id, now);
  for (auto id : flows) network_.closeUdpFlow(id);
}

std::optional<tcp::endpoint> forwardedTraffic::serviceFor(stack::tcpConnectionId id,
                                                          const stack::tcpFlowKey& key) {
  if (key.destinationAddress != wire::gatewayIP) return std::nullopt;
  for (const auto& service : services_) {
    if (service.gatewayPort != key.destinationPort) continue;
    connections_[id] = service.tag;
    return tcp::endpoint(asio::ip::address_v4(service.address.bytes()), service.port);
  }
  return std::nullopt;
}

void forwardedTraffic::connectionEnded(stack::tcpConnectionId id) { connections_.erase(id); }

bool forwardedTraffic::sendToPeer(stack::udpFlowId id, std::span<const std::uint8_t> datagram) {
  auto it = flows_.find(id);
  if (it == flows_.end()) return false;
  it->second.replies->sendToPeer(it->second.key.peer, datagram);
  return true;
}

bool forwardedTraffic::flowEnded(stack::udpFlowId id) {
  auto it = flows_.find(id);
  if (it == flows_.end()) return false;
  flowOfPeer_.erase(it->second.key);
  flows_.erase(it);
  return true;
}

void forwardedTraffic::stop() {
  flows_.clear();
  flowOfPeer_.clear();
  connections_.clear();
  services_.clear();
}

}  // namespace tamrinet::usernet::host
