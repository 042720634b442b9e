// The tunnel message: what one binary WebSocket message from the browser carries, either one
// Ethernet frame or a batch of frames opened by batchMagic. Pure and allocation-free once the
// caller's frame list has grown to the largest batch it sees.
//
// The other half of the tunnel is the relay, src/gateway/ethernet_relay.cpp: it reads these
// messages off the WebSocket and carries the frames, past packet_policy.hpp, to the device.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tamrinet::tunnel {

// "TN2" and a zero byte.
inline constexpr std::array<std::uint8_t, 4> batchMagic{'T', 'N', '2', 0};

using frameView = std::span<const std::uint8_t>;

// Success, or the failure's text. A static text rather than common::error: a guest can send
// malformed messages as fast as it likes, and refusing one must not allocate.
using decodeResult = common::expected<void, std::string_view>;

// Splits `message` into the frames it carries, in order, as views into the message (nothing is
// copied: the message must outlive the views). `frames` is cleared first and, on failure, left
// empty: decoding is all or nothing. Fails with "short Ethernet frame", "short batch header",
// "truncated batch length", "invalid batched Ethernet frame" or "trailing batch data".
decodeResult decodeTunnelMessage(std::span<const std::uint8_t> message,
                                 std::vector<frameView>& frames);

}  // namespace tamrinet::tunnel
