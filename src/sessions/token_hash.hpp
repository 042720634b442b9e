// SipHash-2-4 (Aumasson and Bernstein, 2012): a keyed hash for tables whose keys come from
// outside. With a random key per process, nobody who sends tokens can steer them into one
// bucket, nor learn from timing which stored token a guess lands near; the final check of a
// candidate is still secureEqual.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tamrinet::sessions {

using tokenHashKey = std::array<std::uint8_t, 16>;

std::uint64_t sipHash24(const tokenHashKey& key, std::string_view message);

}  // namespace tamrinet::sessions
