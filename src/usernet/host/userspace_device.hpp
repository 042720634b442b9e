// The userspace device: a packet device joined by a frame channel to a private virtual network
// of its own.
#pragma once

#include <atomic>
#include <memory>

#include "device/packet_device.hpp"
#include "usernet/host/frame_channel.hpp"
#include "usernet/host/hosted_network.hpp"

namespace tamrinet::usernet::host {

class userspaceDevice final : public device::packetDevice {
 public:
  userspaceDevice(std::shared_ptr<frameChannel> channel,
                  std::shared_ptr<device::guestForwarding> forwarding = nullptr);
  ~userspaceDevice() override;

  boost::asio::awaitable<common::result<std::size_t>> ReadFrame(
      std::span<std::uint8_t> buffer) override;
  boost::asio::awaitable<common::result<void>> WriteFrame(
      std::span<const std::uint8_t> frame) override;
  common::result<void> Close() override;
  boost::asio::awaitable<common::result<void>> WriteFrames(
      std::span<const std::span<const std::uint8_t>> frames) override;
  boost::asio::awaitable<common::result<std::size_t>> ReadFrames(std::span<std::uint8_t> scratch,
                                                                 device::frameSink& sink,
                                                                 std::size_t maxFrames) override;
  std::shared_ptr<device::guestForwarding> forwarding() override { return forwarding_; }

 private:
  std::shared_ptr<frameChannel> channel_;
  std::shared_ptr<device::guestForwarding> forwarding_;
};

// Creates a fresh virtual network and a device joined to it; the network starts at once.
common::result<std::unique_ptr<device::packetDevice>> openUserspaceDevice(
    const device::deviceContext& context);

// The same with a replaced resolver and diagnostics sink (tests).
common::result<std::unique_ptr<device::packetDevice>> openUserspaceDevice(
    hostedNetworkOptions options);

}  // namespace tamrinet::usernet::host
