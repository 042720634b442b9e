// The result of a view's checked constructor or of a reader of outside bytes: the view or value,
// or the reason the bytes were refused. Stack code counts drops by reason, so a bare
// std::optional would lose information.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

namespace tamrinet::wire {

enum class malformed : std::uint8_t {
  none,
  truncated,        // shorter than the fixed header
  badVersion,       // IPv4 version field other than 4
  badHeaderLength,  // IHL below 5 or past the end of the bytes
  badLength,        // a length field shorter than its header or longer than the bytes
  unsupported,      // a valid packet of a kind we do not handle (ARP for non-IPv4, ...)
  badOption,        // a DHCP option running past its area, or an overload option out of range
  badPointer,       // a DNS compression pointer that does not lead strictly backwards
};

template <class View>
class checked {
 public:
  checked(View view) : view_(std::move(view)) {}  // NOLINT: implicit by design
  checked(malformed reason) : reason_(reason) {}  // NOLINT

  explicit operator bool() const { return view_.has_value(); }
  const View& operator*() const& { return *view_; }
  View& operator*() & { return *view_; }
  View&& operator*() && { return std::move(*view_); }
  const View* operator->() const { return &*view_; }
  malformed reason() const { return reason_; }

 private:
  std::optional<View> view_;
  malformed reason_ = malformed::none;
};

}  // namespace tamrinet::wire
