// The result of a view's checked constructor or of a reader of outside bytes: the view or value,
// or the reason the bytes were refused. Stack code counts drops by reason, so a bare
// std::optional would lose information.
#pragma once

#include <cstdint>

#include "common/result.hpp"

namespace tamrinet::wire {

enum class malformed : std::uint8_t {
  truncated,        // shorter than the fixed header
  badVersion,       // IPv4 version field other than 4
  badHeaderLength,  // IHL below 5 or past the end of the bytes
  badLength,        // a length field shorter than its header or longer than the bytes
  unsupported,      // a valid packet of a kind we do not handle (ARP for non-IPv4, ...)
  badOption,        // a DHCP option running past its area, or an overload option out of range
  badPointer,       // a DNS compression pointer that does not lead strictly backwards
};

template <class View>
using checked = common::expected<View, malformed>;

// A checked reader's refusal: `return refused(malformed::truncated);`.
inline common::unexpected<malformed> refused(malformed reason) {
  return common::unexpected<malformed>(reason);
}

}  // namespace tamrinet::wire
