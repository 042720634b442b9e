// TCP sequence numbers: 32-bit values compared modulo 2^32 (RFC 9293 section 3.4), so a
// comparison is right whenever the two numbers lie within 2^31 of each other. Not a total order:
// only <, <=, >, >= and the difference are defined.
#pragma once

#include <cstdint>

namespace tamrinet::usernet::stack {

class tcpSeq {
 public:
  constexpr tcpSeq() = default;
  constexpr explicit tcpSeq(std::uint32_t value) : value_(value) {}
  constexpr std::uint32_t value() const { return value_; }

  constexpr tcpSeq operator+(std::uint32_t n) const { return tcpSeq(value_ + n); }
  constexpr tcpSeq operator-(std::uint32_t n) const { return tcpSeq(value_ - n); }
  constexpr tcpSeq& operator+=(std::uint32_t n) {
    value_ += n;
    return *this;
  }
  // The signed distance from b to a.
  friend constexpr std::int32_t operator-(tcpSeq a, tcpSeq b) {
    return static_cast<std::int32_t>(a.value_ - b.value_);
  }
  friend constexpr bool operator==(tcpSeq, tcpSeq) = default;
  friend constexpr bool operator<(tcpSeq a, tcpSeq b) { return a - b < 0; }
  friend constexpr bool operator<=(tcpSeq a, tcpSeq b) { return a - b <= 0; }
  friend constexpr bool operator>(tcpSeq a, tcpSeq b) { return a - b > 0; }
  friend constexpr bool operator>=(tcpSeq a, tcpSeq b) { return a - b >= 0; }

 private:
  std::uint32_t value_ = 0;
};

constexpr tcpSeq seqMax(tcpSeq a, tcpSeq b) { return a < b ? b : a; }
constexpr tcpSeq seqMin(tcpSeq a, tcpSeq b) { return a < b ? a : b; }
// The distance from `from` up to `to`, as an unsigned count; 0 when `to` is not after `from`.
constexpr std::uint32_t seqDistance(tcpSeq from, tcpSeq to) {
  return to > from ? static_cast<std::uint32_t>(to - from) : 0;
}

}  // namespace tamrinet::usernet::stack
