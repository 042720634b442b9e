// A networkHost for tests of the virtual network: it records every request of the stack in
// order and carries nothing anywhere. Tests feed answers back through virtualNetwork.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "usernet/stack/network_host.hpp"

namespace tamrinet::testsupport {

class recordingNetworkHost : public usernet::stack::networkHost {
 public:
  struct udpOpenCall {
    usernet::stack::flowId id = 0;
    usernet::stack::udpFlowKey key;
  };
  struct udpSendCall {
    usernet::stack::flowId id = 0;
    std::vector<std::uint8_t> payload;
  };
  struct resolveCall {
    usernet::stack::lookupId id = 0;
    usernet::stack::dnsLookup lookup;
  };
  struct diagnosticCall {
    usernet::stack::diagnosticLevel level = usernet::stack::diagnosticLevel::error;
    std::string message;
  };

  void sendToGuest(std::span<const std::uint8_t> frame) override {
    largestFrame = std::max(largestFrame, frame.size());
    frames.emplace_back(frame.begin(), frame.end());
  }
  void udpOpen(usernet::stack::flowId id, const usernet::stack::udpFlowKey& key) override {
    opened.push_back({id, key});
  }
  void udpSend(usernet::stack::flowId id, std::span<const std::uint8_t> payload) override {
    sent.push_back({id, {payload.begin(), payload.end()}});
  }
  void udpClose(usernet::stack::flowId id) override { closed.push_back(id); }
  void resolve(usernet::stack::lookupId id, const usernet::stack::dnsLookup& lookup) override {
    lookups.push_back({id, lookup});
  }
  void diagnostic(usernet::stack::diagnosticLevel level, std::string message) override {
    diagnostics.push_back({level, std::move(message)});
  }
  void martianPacket(bool loopbackSource) override { martians.push_back(loopbackSource); }

  // The frames sent since the last call.
  std::vector<std::vector<std::uint8_t>> takeFrames() { return std::exchange(frames, {}); }

  std::vector<std::vector<std::uint8_t>> frames;
  std::vector<udpOpenCall> opened;
  std::vector<udpSendCall> sent;
  std::vector<usernet::stack::flowId> closed;
  std::vector<resolveCall> lookups;
  std::vector<diagnosticCall> diagnostics;
  std::vector<bool> martians;
  std::size_t largestFrame = 0;  // over every frame ever sent, taken or not
};

}  // namespace tamrinet::testsupport
