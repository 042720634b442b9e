// Decoding the body of POST /v1/forwards: one JSON object, nothing but JSON white space after
// it, with these members (exact names; null counts as absent; any other member is refused so
// that a misspelt one is not silently ignored):
//
//   protocol     "tcp" or "udp" (required)
//   direction    "toGuest" (the default) or "toHost"
//   guestPort    an integer from 1 to 65535 (required)
//   listen       toGuest only, required: "a.b.c.d:port", or a port alone (a string or an
//                integer) meaning 127.0.0.1; port 0 picks a free one
//   guestAddress toGuest only: an address of the guest network 10.77.0.0/24 other than the
//                gateway's; absent: the address the guest's DHCP lease gives
//   target       toHost only, required: "a.b.c.d:port", a unicast address and a port from 1
//
// toHost forwards carry TCP only. A refusal says what is wrong, as the text of a 400 answer.
#pragma once

#include <string_view>

#include "common/result.hpp"
#include "forwards/forward_settings.hpp"

namespace tamrinet::forwards {

common::result<forwardSettings> decodeForwardRequest(std::string_view body);

}  // namespace tamrinet::forwards
