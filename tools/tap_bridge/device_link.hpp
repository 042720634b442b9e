// A frame link straight to a packet device in this process.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "device/frame_lot.hpp"
#include "device/packet_device.hpp"
#include "frame_link.hpp"

namespace tamrinet::tools {

class deviceLink final : public frameLink {
 public:
  explicit deviceLink(std::unique_ptr<device::packetDevice> device)
      : device_(std::move(device)), buffer_(65535) {}

  boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> receive() override {
    auto n = co_await device_->ReadFrame(buffer_);
    if (!n) co_return std::nullopt;
    co_return std::vector<std::uint8_t>(buffer_.begin(), buffer_.begin() + *n);
  }

  // Lends the link's own buffer: every frame queued at once, no allocation per frame.
  boost::asio::awaitable<std::span<const std::span<const std::uint8_t>>> receiveMany() override {
    burst_.clear();
    auto n = co_await device_->ReadFrames(buffer_, burst_, framesPerBurst);
    if (!n) co_return std::span<const std::span<const std::uint8_t>>{};
    co_return burst_.views();
  }

  boost::asio::awaitable<bool> send(std::span<const std::uint8_t> frame) override {
    auto r = co_await device_->WriteFrame(frame);
    co_return r.has_value();
  }

  // The frames read from the TAP together go to the device as one lot.
  boost::asio::awaitable<bool> sendMany(std::span<const std::vector<std::uint8_t>> frames) override {
    sending_.assign(frames.begin(), frames.end());
    auto r = co_await device_->WriteFrames(sending_);
    co_return r.has_value();
  }

  void close() override { (void)device_->Close(); }

 private:
  static constexpr std::size_t framesPerBurst = 64;

  std::unique_ptr<device::packetDevice> device_;
  std::vector<std::uint8_t> buffer_;
  device::frameLot burst_;
  std::vector<std::span<const std::uint8_t>> sending_;
};

}  // namespace tamrinet::tools
