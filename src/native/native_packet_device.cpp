#include "native/native_packet_device.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/awaitable.hpp>
#include <utility>
#include <vector>

#include "native/arp_dhcp_responder.hpp"
#include "wire/ethernet.hpp"
#include "wire/ipv4.hpp"

namespace tamrinet::native {

namespace asio = boost::asio;
using common::error;
using common::fail;

namespace {

constexpr std::size_t packetBufferSize = 65535;

std::uint64_t packMAC(const macAddress& mac) {
  std::uint64_t word = 0;
  for (std::uint8_t b : mac) word = (word << 8) | b;
  return word;
}

macAddress unpackMAC(std::uint64_t word) {
  std::array<std::uint8_t, macAddress::length> bytes{};
  for (auto b = bytes.rbegin(); b != bytes.rend(); ++b, word >>= 8) {
    *b = static_cast<std::uint8_t>(word);
  }
  return macAddress(bytes);
}

// Only IPv4 passes, either way. Toward the adapter this matters: a TUN device reads the IP
// version from the packet itself, so it would take an IPv6 one and refuse a bad version with an
// error that ends the tunnel.
bool isIPv4(std::span<const std::uint8_t> packet) {
  const auto header = wire::ipv4Header::check(packet);
  return header && header->version() == 4;
}

}  // namespace

nativePacketDevice::nativePacketDevice(std::unique_ptr<packetAdapter> adapter,
                                         asio::any_io_executor executor)
    : device_(std::move(adapter)),
      frames_(std::move(executor), queueCapacity),
      reader_([this] { readIPPackets(); }) {}

nativePacketDevice::~nativePacketDevice() {
  (void)Close();
  reader_.join();
}

macAddress nativePacketDevice::guestMAC() const { return unpackMAC(guestMAC_.load()); }

asio::awaitable<common::result<void>> nativePacketDevice::enqueue(frameQueue::frame frame) {
  bool queued = co_await frames_.push(std::move(frame));
  if (queued) co_return common::result<void>{};
  co_return fail(error::endOfStream());
}

asio::awaitable<common::result<void>> nativePacketDevice::WriteFrame(
    std::span<const std::uint8_t> frame) {
  const auto ethernet = wire::ethernetFrame::check(frame);
  if (!ethernet) co_return fail("short Ethernet frame");
  guestMAC_.store(packMAC(ethernet->source()));
  if (ethernet->etherType() == wire::etherType::ipv4) {
    if (auto reply = dhcpResponse(frame, guestMAC())) co_return co_await enqueue(std::move(*reply));
    if (!isIPv4(ethernet->payload())) co_return common::result<void>{};
    // The write is synchronous, so the frame's own bytes serve as the packet.
    const std::span<const std::uint8_t> packet[1] = {ethernet->payload()};
    co_return device_->writePackets(packet);
  }
  if (ethernet->etherType() == wire::etherType::arp) {
    if (auto reply = arpResponse(frame)) co_return co_await enqueue(std::move(*reply));
  }
  co_return common::result<void>{};
}

asio::awaitable<common::result<std::size_t>> nativePacketDevice::ReadFrame(
    std::span<std::uint8_t> buffer) {
  std::optional<frameQueue::frame> frame = co_await frames_.pop();
  if (!frame) co_return fail(error::endOfStream());
  if (frame->size() > buffer.size()) co_return fail("short buffer");
  std::copy(frame->begin(), frame->end(), buffer.begin());
  co_return frame->size();
}

common::result<void> nativePacketDevice::Close() {
  common::result<void> closed;
  std::call_once(closeOne_, [&] {
    // The queue first: that releases every task waiting on it before the adapter goes.
    frames_.close();
    closed = device_->close();
  });
  return closed;
}

void nativePacketDevice::readIPPackets() {
  const std::size_t batch = static_cast<std::size_t>(std::max(device_->batchSize(), 1));
  std::vector<std::vector<std::uint8_t>> storage(batch, std::vector<std::uint8_t>(packetBufferSize));
  std::vector<std::span<std::uint8_t>> buffers(storage.begin(), storage.end());
  std::vector<std::size_t> sizes(batch);
  for (;;) {
    auto count = device_->readPackets(buffers, sizes);
    if (!count) return;
    for (std::size_t i = 0; i < *count && i < batch; ++i) {
      const auto packet = std::span<const std::uint8_t>(storage[i]).first(
          std::min(sizes[i], packetBufferSize));
      if (!isIPv4(packet)) continue;
      frameQueue::frame frame(wire::ethernetHeaderLength + packet.size());
      wire::ethernetRepr{guestMAC(), gatewayMAC, wire::etherType::ipv4}.emit(frame);
      std::copy(packet.begin(), packet.end(), frame.begin() + wire::ethernetHeaderLength);
      if (!frames_.pushWaiting(std::move(frame))) return;
    }
  }
}

adapterRequest nativeAdapterRequest(const std::string& tapName) {
  adapterRequest request;
  request.name = tapName;
  request.tunnelType = "VM";
  request.requestedGUID = {0x78F19425, 0x8D1A, 0x4C58, {0x9A, 0x7E, 0x55, 0x56, 0x38, 0xE2, 0x12, 0x41}};
  request.mtu = 1500;
  return request;
}

common::result<std::unique_ptr<device::packetDevice>> openPacketDevice(
    const std::string& tapName, asio::any_io_executor executor) {
  auto adapter = createPacketAdapter(nativeAdapterRequest(tapName));
  if (!adapter) return fail(adapter.error());
  return std::make_unique<nativePacketDevice>(std::move(*adapter), std::move(executor));
}

}  // namespace tamrinet::native
