// The userspace device: a packet device joined by an in-memory stream to a private virtual
// network of its own. Records on the stream are a 4-byte big-endian length and the frame.
#pragma once

#include <atomic>
#include <memory>

#include "device/packet_device.hpp"
#include "usernet/host/hosted_network.hpp"

namespace tamrinet::usernet::host {

class userspaceDevice final : public device::packetDevice {
 public:
  userspaceDevice(std::unique_ptr<memoryPipeEnd> connection,
                  std::shared_ptr<std::atomic<bool>> cancel);
  ~userspaceDevice() override;

  boost::asio::awaitable<common::result<std::size_t>> ReadFrame(
      std::span<std::uint8_t> buffer) override;
  boost::asio::awaitable<common::result<void>> WriteFrame(
      std::span<const std::uint8_t> frame) override;
  common::result<void> Close() override;

 private:
  std::unique_ptr<memoryPipeEnd> connection_;
  std::shared_ptr<std::atomic<bool>> cancel_;  // the signal the switch is served under
  std::atomic<bool> closeOnce_{false};
  // The stream's writes are whole units queued in order, so the header and the frame of one
  // WriteFrame stay together without a separate write lock.
};

// Creates a fresh virtual network and a device joined to it; the switch task starts at once.
common::result<std::unique_ptr<device::packetDevice>> openUserspaceDevice(
    const device::deviceContext& context);

// The same with a replaced resolver and diagnostics sink (tests).
common::result<std::unique_ptr<device::packetDevice>> openUserspaceDevice(
    hostedNetworkOptions options);

}  // namespace tamrinet::usernet::host
