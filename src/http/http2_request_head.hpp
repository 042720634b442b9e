// The request head of an HTTP/2 stream, built from the fields of its header block in the order
// nghttp2 hands them over (it has already refused what RFC 9113 forbids: upper-case names,
// connection-specific fields, misplaced or repeated pseudo-fields). No I/O, so that it is fuzzed
// apart from the connection.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/request_head.hpp"

namespace tamrinet::http {

struct http2RequestHeader {
  requestHead head;       // :method, :path and the ordinary fields so far
  std::string authority;  // :authority
  std::size_t bytes = 0;  // RFC 9113 section 6.5.2: name + value + 32 per field
  bool tooLarge = false;  // bytes went past the limit: the ordinary fields were dropped
};

// One field of the block. Past maxBytes the ordinary fields go and later ones are ignored; the
// stream is answered 431.
void addHttp2Field(http2RequestHeader& header, std::string_view name, std::string_view value,
                   std::size_t maxBytes);

// The head as handlers see it, as HTTP/1.1 would have carried it: :authority becomes Host when
// there is none, Cookie crumbs are joined into one field, and CONNECT's target is the authority.
requestHead http2RequestHead(http2RequestHeader header);

}  // namespace tamrinet::http
