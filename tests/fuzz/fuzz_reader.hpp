// Reads a fuzz target's input as a script: bytes, big-endian numbers and slices, with zeros
// (or an empty slice) once the input runs out, so every input is a valid script.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tamrinet::fuzz {

class reader {
 public:
  explicit reader(std::span<const std::uint8_t> data) : data_(data) {}
  bool empty() const { return data_.empty(); }
  std::size_t size() const { return data_.size(); }
  std::uint8_t byte() {
    if (data_.empty()) return 0;
    std::uint8_t b = data_[0];
    data_ = data_.subspan(1);
    return b;
  }
  std::uint16_t u16() {
    const std::uint8_t high = byte();
    return static_cast<std::uint16_t>(high << 8 | byte());
  }
  std::uint32_t u32() {
    const std::uint16_t high = u16();
    return std::uint32_t{high} << 16 | u16();
  }
  std::span<const std::uint8_t> take(std::size_t n) {
    n = std::min(n, data_.size());
    auto out = data_.first(n);
    data_ = data_.subspan(n);
    return out;
  }
  std::span<const std::uint8_t> rest() { return take(data_.size()); }

 private:
  std::span<const std::uint8_t> data_;
};

}  // namespace tamrinet::fuzz
