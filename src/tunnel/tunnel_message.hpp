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

namespace tamrinet::tunnel {

// "TN2" and a zero byte.
inline constexpr std::array<std::uint8_t, 4> batchMagic{'T', 'N', '2', 0};

using frameView = std::span<const std::uint8_t>;

// Success, or the failure's text: read like std::expected<void, std::string_view>, which this
// header cannot use (the fuzzers build it with clang 14, whose library lacks <expected>).
class decodeResult {
 public:
  decodeResult() = default;
  static decodeResult failure(std::string_view why) { return decodeResult(why); }

  bool has_value() const { return failure_.empty(); }
  explicit operator bool() const { return has_value(); }
  std::string_view error() const { return failure_; }  // meaningful on failure only

 private:
  explicit decodeResult(std::string_view why) : failure_(why) {}
  std::string_view failure_;  // a static text, never empty on failure
};

// Splits `message` into the frames it carries, in order, as views into the message (nothing is
// copied: the message must outlive the views). `frames` is cleared first and, on failure, left
// empty: decoding is all or nothing. Fails with "short Ethernet frame", "short batch header",
// "truncated batch length", "invalid batched Ethernet frame" or "trailing batch data".
decodeResult decodeTunnelMessage(std::span<const std::uint8_t> message,
                                 std::vector<frameView>& frames);

}  // namespace tamrinet::tunnel
