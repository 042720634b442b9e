// The layer-3 adapter under the native device: one implementation per platform (a TUN device on
// Linux, Wintun on Windows). The device logic needs nothing else from the platform, so tests run
// it against a double of this interface.
//
// Contract:
//  - readPackets blocks until at least one packet is there; packet i goes to the start of
//    buffers[i] and its length to sizes[i]. It fails with errorKind::closed ("file already
//    closed") once the adapter is closed, including a read that was waiting when close came.
//  - writePackets sends each packet, in order, as one IP packet. A packet the adapter has no
//    room for is dropped and the write still succeeds; after close it fails as readPackets does.
//  - close acts on its first call: it wakes a waiting read, waits for reads and writes in
//    progress to return, then releases the adapter. It reports no error.
//  - Reads and writes may run on different threads at the same time; one read at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/result.hpp"

namespace tamrinet::native {

struct adapterGUID {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};
};

struct adapterRequest {
  std::string name;
  std::string tunnelType;
  adapterGUID requestedGUID;
  int mtu = 1500;  // recorded by the layer, not applied to the adapter
};

class packetAdapter {
 public:
  virtual ~packetAdapter() = default;

  virtual int batchSize() const = 0;
  virtual common::result<std::size_t> readPackets(std::span<const std::span<std::uint8_t>> buffers,
                                                  std::span<std::size_t> sizes) = 0;
  virtual common::result<void> writePackets(
      std::span<const std::span<const std::uint8_t>> packets) = 0;
  virtual common::result<void> close() = 0;
};

// The text of the closed error, shared by every layer.
inline constexpr const char* adapterClosedText = "file already closed";

// Creates the platform's adapter and starts its packet session. Failures read
// "Error creating interface: %w" or "Error starting session: %w"; nothing is left behind.
common::result<std::unique_ptr<packetAdapter>> createPacketAdapter(const adapterRequest& request);

}  // namespace tamrinet::native
