// A frame link straight to a packet device in this process.
#pragma once

#include <memory>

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

  // Lends the link's own buffer: no copy and no allocation per frame.
  boost::asio::awaitable<std::span<const std::span<const std::uint8_t>>> receiveMany() override {
    auto n = co_await device_->ReadFrame(buffer_);
    if (!n) co_return std::span<const std::span<const std::uint8_t>>{};
    view_ = std::span<const std::uint8_t>(buffer_.data(), *n);
    co_return std::span(&view_, 1);
  }

  boost::asio::awaitable<bool> send(std::span<const std::uint8_t> frame) override {
    auto r = co_await device_->WriteFrame(frame);
    co_return r.has_value();
  }

  void close() override { (void)device_->Close(); }

 private:
  std::unique_ptr<device::packetDevice> device_;
  std::vector<std::uint8_t> buffer_;
  std::span<const std::uint8_t> view_;
};

}  // namespace tamrinet::tools
