// A networkHost for tests of the virtual network: it records every request of the stack in
// order and carries nothing anywhere. Tests feed answers back through virtualNetwork.
//
// TCP sockets are modelled just enough for the stack's contract: tcpSend accepts up to
// `sendRoom` bytes (and records them), grants are summed per connection.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "usernet/stack/network_host.hpp"

namespace tamrinet::testsupport {

class recordingNetworkHost : public usernet::stack::networkHost {
 public:
  using udpFlowId = usernet::stack::udpFlowId;
  using tcpConnectionId = usernet::stack::tcpConnectionId;
  using lookupId = usernet::stack::lookupId;

  struct udpOpenCall {
    udpFlowId id;
    usernet::stack::udpFlowKey key;
  };
  struct udpSendCall {
    udpFlowId id;
    std::vector<std::uint8_t> payload;
  };
  struct resolveCall {
    lookupId id;
    usernet::stack::dnsLookup lookup;
  };
  struct diagnosticCall {
    usernet::stack::diagnosticLevel level = usernet::stack::diagnosticLevel::error;
    std::string message;
  };
  struct tcpSocket {
    usernet::stack::tcpFlowKey key;
    std::vector<std::uint8_t> received;  // what the stack wrote to the socket
    std::size_t granted = 0;             // credit granted in total
    std::size_t grants = 0;              // calls of tcpGrant (a zero grant resumes reading)
    bool shutdownSend = false;
    bool closed = false;
    bool aborted = false;
    std::size_t releases = 0;  // tcpClose and tcpAbort calls together: one at most is right
  };

  std::span<std::uint8_t> guestFrameSlot() override {
    if (frames.size() >= queueLimit) return {};
    return slot_;
  }
  void sendGuestFrame(std::size_t length) override {
    largestFrame = std::max(largestFrame, length);
    frames.emplace_back(slot_.begin(), slot_.begin() + length);
  }
  std::size_t guestQueueRoom() const override {
    return frames.size() >= room ? 0 : room - frames.size();
  }

  void udpOpen(udpFlowId id, const usernet::stack::udpFlowKey& key) override {
    opened.push_back({id, key});
  }
  void udpSend(udpFlowId id, std::span<const std::uint8_t> payload) override {
    sent.push_back({id, {payload.begin(), payload.end()}});
  }
  void udpClose(udpFlowId id) override { closed.push_back(id); }

  void tcpConnect(tcpConnectionId id, const usernet::stack::tcpFlowKey& key) override {
    connects.push_back(id);
    sockets[id.value].key = key;
  }
  std::size_t tcpSend(tcpConnectionId id, std::span<const std::uint8_t> data) override {
    auto& s = sockets[id.value];
    std::size_t n = std::min(data.size(), sendRoom);
    s.received.insert(s.received.end(), data.begin(), data.begin() + n);
    return n;
  }
  void tcpShutdownSend(tcpConnectionId id) override { sockets[id.value].shutdownSend = true; }
  void tcpGrant(tcpConnectionId id, std::size_t bytes) override {
    sockets[id.value].granted += bytes;
    ++sockets[id.value].grants;
  }
  void tcpClose(tcpConnectionId id) override {
    sockets[id.value].closed = true;
    ++sockets[id.value].releases;
  }
  void tcpAbort(tcpConnectionId id) override {
    sockets[id.value].aborted = true;
    ++sockets[id.value].releases;
  }

  bool resolve(lookupId id, const usernet::stack::dnsLookup& lookup) override {
    if (refuseLookups) return false;
    lookups.push_back({id, lookup});
    return true;
  }
  void diagnostic(usernet::stack::diagnosticLevel level, std::string message) override {
    diagnostics.push_back({level, std::move(message)});
  }
  void martianPacket(bool loopbackSource, sourcePosition where) override {
    martians.push_back(loopbackSource);
    martianPositions.push_back(std::string(where.file) + ":" + std::to_string(where.line));
  }

  // The frames sent since the last call.
  std::vector<std::vector<std::uint8_t>> takeFrames() { return std::exchange(frames, {}); }

  std::vector<std::vector<std::uint8_t>> frames;
  std::vector<udpOpenCall> opened;
  std::vector<udpSendCall> sent;
  std::vector<udpFlowId> closed;
  std::vector<tcpConnectionId> connects;
  std::map<std::uint32_t, tcpSocket> sockets;  // by connection id
  std::vector<resolveCall> lookups;
  bool refuseLookups = false;  // resolve() answers "no room" (the host's bound is reached)
  std::vector<diagnosticCall> diagnostics;
  std::vector<bool> martians;
  std::vector<std::string> martianPositions;  // "file:line", as the line names them
  std::size_t largestFrame = 0;  // over every frame ever sent, taken or not

  // Knobs of the modelled host.
  std::size_t queueLimit = std::numeric_limits<std::size_t>::max();  // frames before no slot
  std::size_t room = 1 << 20;  // guestQueueRoom's high-water mark, in frames
  std::size_t sendRoom = std::numeric_limits<std::size_t>::max();   // what tcpSend accepts

 private:
  std::array<std::uint8_t, 2048> slot_{};
};

}  // namespace tamrinet::testsupport
