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
  // The frames for the guest that arrived together, in order, valid until the next receive call;
  // none when the link has ended. A link that takes in several frames at once overrides this and
  // lends its own buffer instead of a copy per frame.
  virtual boost::asio::awaitable<std::span<const std::span<const std::uint8_t>>> receiveMany() {
    auto frame = co_await receive();
    if (!frame) co_return std::span<const std::span<const std::uint8_t>>{};
    lastFrame_ = std::move(*frame);
    lastView_ = lastFrame_;
    co_return std::span(&lastView_, 1);
  }
  // One frame from the guest; false when the link has ended.
  virtual boost::asio::awaitable<bool> send(std::span<const std::uint8_t> frame) = 0;
  // Frames from the guest that were ready together; a link that can carry several at once
  // overrides this.
  virtual boost::asio::awaitable<bool> sendMany(std::span<const std::vector<std::uint8_t>> frames) {
    for (const auto& frame : frames) {
      const bool sent = co_await send(frame);
      if (!sent) co_return false;
    }
    co_return true;
  }
  virtual void close() = 0;

 private:
  std::vector<std::uint8_t> lastFrame_;  // what receiveMany() lent last, by default
  std::span<const std::uint8_t> lastView_;
};

}  // namespace tamrinet::tools
