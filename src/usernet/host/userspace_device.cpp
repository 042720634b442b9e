#include "usernet/host/userspace_device.hpp"

#include <string>

namespace tamrinet::usernet::host {

namespace asio = boost::asio;
using common::error;
using common::result;

namespace {
asio::awaitable<result<void>> refuse(std::size_t length) {
  co_return common::fail(error("invalid Ethernet frame length " + std::to_string(length)));
}
}  // namespace

userspaceDevice::userspaceDevice(std::shared_ptr<frameChannel> channel,
                                 std::shared_ptr<device::guestForwarding> forwarding)
    : channel_(std::move(channel)), forwarding_(std::move(forwarding)) {}

userspaceDevice::~userspaceDevice() { (void)Close(); }

// Not coroutines themselves: the channel's operation is handed over as it is, one coroutine
// frame per frame fewer.
asio::awaitable<result<std::size_t>> userspaceDevice::ReadFrame(std::span<std::uint8_t> buffer) {
  return channel_->readForGuest(buffer);
}

asio::awaitable<result<std::size_t>> userspaceDevice::ReadFrames(
    std::span<std::uint8_t> /*scratch*/, device::frameSink& sink, std::size_t maxFrames) {
  return channel_->readManyForGuest(sink, maxFrames);
}

asio::awaitable<result<void>> userspaceDevice::WriteFrame(std::span<const std::uint8_t> frame) {
  if (!device::frameSizeFits(frame.size())) return refuse(frame.size());
  return channel_->writeFromGuest(frame);
}

// The frames before a refused one are written, as by WriteFrame one after the other.
asio::awaitable<result<void>> userspaceDevice::WriteFrames(
    std::span<const std::span<const std::uint8_t>> frames) {
  std::size_t valid = 0;
  while (valid < frames.size() && device::frameSizeFits(frames[valid].size())) ++valid;
  if (valid > 0) {
    if (auto written = co_await channel_->writeManyFromGuest(frames.first(valid)); !written) {
      co_return written;
    }
  }
  if (valid < frames.size()) co_return co_await refuse(frames[valid].size());
  co_return result<void>{};
}

result<void> userspaceDevice::Close() {
  channel_->closeDeviceSide();
  return {};
}

result<std::unique_ptr<device::packetDevice>> openUserspaceDevice(hostedNetworkOptions options) {
  auto executor = options.executor;
  auto network = hostedNetwork::create(std::move(options));
  if (!network) return common::fail(error("out of memory").wrap("create userspace network"));
  auto channel = std::make_shared<frameChannel>(executor, hostedNetwork::channelLimits());
  network->start(channel);
  return std::make_unique<userspaceDevice>(std::move(channel), network->forwarding());
}

result<std::unique_ptr<device::packetDevice>> openUserspaceDevice(
    const device::deviceContext& context) {
  hostedNetworkOptions options;
  options.executor = context.executor;
  options.blockingPool = context.blockingPool;
  options.network.allowPrivateEgress = context.allowPrivateEgress;
  return openUserspaceDevice(std::move(options));
}

}  // namespace tamrinet::usernet::host
