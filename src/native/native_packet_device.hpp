// The native backend's packet device, on every platform: it joins the
// guest's Ethernet frames to a layer-3 adapter. ARP for the gateway and DHCP are answered here;
// other IPv4 frames go to the adapter without their Ethernet header, everything else is dropped.
// IPv4 packets from the adapter are framed from gatewayMAC to the guest's last source address.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "device/packet_device.hpp"
#include "native/frame_queue.hpp"
#include "native/native_network.hpp"
#include "native/packet_adapter.hpp"

namespace tamrinet::native {

class nativePacketDevice final : public device::packetDevice {
 public:
  static constexpr std::size_t queueCapacity = 128;

  // Takes the open adapter and starts the reader thread.
  nativePacketDevice(std::unique_ptr<packetAdapter> adapter, boost::asio::any_io_executor executor);
  ~nativePacketDevice() override;

  boost::asio::awaitable<common::result<std::size_t>> ReadFrame(
      std::span<std::uint8_t> buffer) override;
  boost::asio::awaitable<common::result<void>> WriteFrame(
      std::span<const std::uint8_t> frame) override;
  common::result<void> Close() override;

  macAddress guestMAC() const;

 private:
  boost::asio::awaitable<common::result<void>> enqueue(frameQueue::frame frame);
  void readIPPackets();

  std::unique_ptr<packetAdapter> device_;
  frameQueue frames_;
  std::once_flag closeOne_;
  // Six bytes in one word, so a frame never carries half of an old and half of a new address.
  std::atomic<std::uint64_t> guestMAC_{0};
  std::thread reader_;  // last: starts once everything it uses exists
};

// The adapter the device asks for: the name from -tap, tunnel type "VM", a fixed GUID, MTU 1500.
adapterRequest nativeAdapterRequest(const std::string& tapName);

common::result<std::unique_ptr<device::packetDevice>> openPacketDevice(
    const std::string& tapName, boost::asio::any_io_executor executor);

}  // namespace tamrinet::native
