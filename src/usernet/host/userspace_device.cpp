#include "usernet/host/userspace_device.hpp"

#include <string>

#include "usernet/host/frame_stream.hpp"

namespace tamrinet::usernet::host {

namespace asio = boost::asio;
using common::error;
using common::result;

namespace {
// Frames the device passes on: a whole Ethernet header, and what a 16-bit length can describe.
constexpr std::size_t minFrame = 14;
constexpr std::size_t maxFrame = 65535;
}  // namespace

userspaceDevice::userspaceDevice(std::unique_ptr<memoryPipeEnd> connection,
                                 std::shared_ptr<std::atomic<bool>> cancel)
    : connection_(std::move(connection)), cancel_(std::move(cancel)) {}

userspaceDevice::~userspaceDevice() { (void)Close(); }

asio::awaitable<result<std::size_t>> userspaceDevice::ReadFrame(std::span<std::uint8_t> buffer) {
  std::array<std::uint8_t, 4> header;
  if (auto r = co_await connection_->readExactly(header); !r) {
    co_return common::fail(r.error());
  }
  std::uint32_t length = decodeRecordLength(header);
  if (length < minFrame || length > buffer.size()) {
    // The frame's bytes stay unread: the stream is out of step and the owner must close.
    co_return common::fail(
        error("invalid userspace Ethernet frame length " + std::to_string(length)));
  }
  if (auto r = co_await connection_->readExactly(buffer.first(length)); !r) {
    co_return common::fail(r.error());
  }
  co_return std::size_t{length};
}

asio::awaitable<result<void>> userspaceDevice::WriteFrame(std::span<const std::uint8_t> frame) {
  if (frame.size() < minFrame || frame.size() > maxFrame) {
    co_return common::fail(
        error("invalid Ethernet frame length " + std::to_string(frame.size())));
  }
  const auto header = encodeRecordLength(static_cast<std::uint32_t>(frame.size()));
  co_return co_await connection_->write(header, frame);
}

result<void> userspaceDevice::Close() {
  if (closeOnce_.exchange(true)) return {};
  cancel_->store(true);
  connection_->close();
  return {};
}

result<std::unique_ptr<device::packetDevice>> openUserspaceDevice(hostedNetworkOptions options) {
  auto executor = options.executor;
  auto network = hostedNetwork::create(std::move(options));
  if (!network) return common::fail(error("out of memory").wrap("create userspace network"));
  auto [deviceEnd, switchEnd] = makeMemoryPipe(executor);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  network->start(std::move(switchEnd), cancel);
  return std::make_unique<userspaceDevice>(std::move(deviceEnd), std::move(cancel));
}

result<std::unique_ptr<device::packetDevice>> openUserspaceDevice(
    const device::deviceContext& context) {
  hostedNetworkOptions options;
  options.executor = context.executor;
  options.blockingPool = context.blockingPool;
  return openUserspaceDevice(std::move(options));
}

}  // namespace tamrinet::usernet::host
