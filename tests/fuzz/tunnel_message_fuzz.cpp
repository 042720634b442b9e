// Fuzz target: decodeTunnelMessage on arbitrary messages. On success the frames must be views
// inside the message, at least 14 bytes each; a batch's entries must cover the message exactly,
// each after its own big-endian length. Every verdict is checked against a plain reference
// decoder, and decoding into a list that still holds an earlier result must give the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "tunnel/tunnel_message.hpp"

namespace {

using tamrinet::tunnel::batchMagic;
using tamrinet::tunnel::frameView;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

// The decoding rules, written as a walk over an index with nothing shared with the decoder.
std::string_view referenceVerdict(std::span<const std::uint8_t> m) {
  const bool batch = m.size() >= 4 && m[0] == 'T' && m[1] == 'N' && m[2] == '2' && m[3] == 0;
  if (!batch) return m.size() >= 14 ? "" : "short Ethernet frame";
  if (m.size() < 6) return "short batch header";
  unsigned count = m[4] * 256u + m[5];
  std::size_t at = 6;
  while (count-- > 0) {
    if (m.size() - at < 2) return "truncated batch length";
    const std::size_t length = m[at] * 256u + m[at + 1];
    if (length < 14 || m.size() - at - 2 < length) return "invalid batched Ethernet frame";
    at += 2 + length;
  }
  return at == m.size() ? "" : "trailing batch data";
}

bool inside(frameView frame, std::span<const std::uint8_t> message) {
  return frame.data() >= message.data() &&
         frame.data() + frame.size() <= message.data() + message.size();
}

void checkFrames(std::span<const std::uint8_t> message, const std::vector<frameView>& frames) {
  const bool batch = message.size() >= 4 &&
                     std::equal(batchMagic.begin(), batchMagic.end(), message.begin());
  if (!batch) {
    check(frames.size() == 1);
    check(frames[0].data() == message.data() && frames[0].size() == message.size());
    check(frames[0].size() >= 14);
    return;
  }
  check(frames.size() == std::size_t{message[4]} * 256 + message[5]);
  std::size_t at = 6;
  for (const frameView& f : frames) {
    check(inside(f, message) && f.size() >= 14);
    check(f.data() == message.data() + at + 2);
    check(f.size() == std::size_t{message[at]} * 256 + message[at + 1]);
    at += 2 + f.size();
  }
  check(at == message.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> message(data, size);
  std::vector<frameView> frames;
  const auto decoded = tamrinet::tunnel::decodeTunnelMessage(message, frames);
  const std::string_view want = referenceVerdict(message);
  if (!decoded) {
    check(decoded.error() == want);
    check(frames.empty());
  } else {
    check(want.empty());
    checkFrames(message, frames);
  }

  // Again into a list that holds the first result and a stale view besides.
  std::vector<frameView> again = frames;
  again.push_back(message.first(0));
  const auto second = tamrinet::tunnel::decodeTunnelMessage(message, again);
  check(second.has_value() == decoded.has_value());
  check(again.size() == frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    check(again[i].data() == frames[i].data() && again[i].size() == frames[i].size());
  }
  return 0;
}
