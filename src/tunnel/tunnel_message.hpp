// The tunnel message: what one binary WebSocket message from the browser carries, either one
// Ethernet frame or a batch of frames opened by batchMagic. Pure and allocation-free once the
// caller's frame list has grown to the largest batch it sees.
//
// The other half of the tunnel is the relay, src/gateway/ethernet_relay.cpp: it reads these
// messages off the WebSocket and carries the frames, past packet_policy.hpp, to the device.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tamrinet::tunnel {

// "TN2" and a zero byte.
inline constexpr std::array<std::uint8_t, 4> batchMagic{'T', 'N', '2', 0};

using frameView = std::span<const std::uint8_t>;

// Splits `message` into the frames it carries, in order, as views into the message (nothing is
// copied: the message must outlive the views). `frames` is cleared first and, on failure, left
// empty: decoding is all or nothing. Gives nothing on success, otherwise the failure's text:
// "short Ethernet frame", "short batch header", "truncated batch length",
// "invalid batched Ethernet frame" or "trailing batch data".
std::optional<std::string_view> decodeTunnelMessage(std::span<const std::uint8_t> message,
                                                    std::vector<frameView>& frames);

}  // namespace tamrinet::tunnel
