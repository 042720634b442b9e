// The gateway side of the bridge: where guest frames go and where frames for the guest come from.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tamrinet::tools {

class frameLink {
 public:
  virtual ~frameLink() = default;
  // The next frame for the guest; nothing when the link has ended.
  virtual boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> receive() = 0;
  // One frame from the guest; false when the link has ended.
  virtual boost::asio::awaitable<bool> send(std::span<const std::uint8_t> frame) = 0;
  // Frames from the guest that were ready together; a link that can carry several at once
  // overrides this.
  virtual boost::asio::awaitable<bool> sendMany(std::span<const std::vector<std::uint8_t>> frames) {
    for (const auto& frame : frames) {
      if (!co_await send(frame)) co_return false;
    }
    co_return true;
  }
  virtual void close() = 0;
};

}  // namespace tamrinet::tools
