// Checks of an HTTP/1 request head that Beast's parser leaves to the server, made before any
// handler runs. A refused request gets the status returned and its connection closes: once the
// end of a request is in doubt, the bytes after its header cannot be taken for the next request
// (request smuggling, RFC 9112 section 11.2).
//
// Framing (RFC 9112 sections 6.1 and 6.3): Transfer-Encoding on HTTP/1.0, Transfer-Encoding with
// Content-Length, or transfer codings that do not end in exactly one "chunked" give 400. A chunked
// body under a further coding ("gzip, chunked") is framed but cannot be decoded here: 501.
// Host (section 3.2): an HTTP/1.1 request without Host, any request with two, or a Host that is
// not a host with an optional port gives 400. HTTP/1.0 may leave Host out.
#pragma once

#include <optional>

#include "http/http_headers.hpp"

namespace tamrinet::http {

// `version` as the parser reads it (10, 11); `parserChunked` says whether the parser will read
// a chunked body. Both readings of the header must agree, so that a header the parser reads
// differently from these checks is refused rather than served.
std::optional<int> http1RequestRefusal(int version, const httpHeaders& headers, bool parserChunked);

}  // namespace tamrinet::http
