// The header fields of an HTTP/2 response (RFC 9113 section 8.3.2 and 8.2.2): ":status" first,
// then the handler's fields with lower-case names, without the connection-specific ones
// (Connection, Keep-Alive, Proxy-Connection, Transfer-Encoding, Upgrade), which HTTP/2 forbids.
// As over HTTP/1.1 the server owns Content-Length (it follows the body; none for 1xx, 204, 304)
// and adds Date unless the handler set one; a line break in a value becomes a blank. A body
// streamed as it is produced has no length to tell (bodySize nothing): END_STREAM ends it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http_headers.hpp"
#include "http/status_body.hpp"

namespace tamrinet::http {

using http2Field = std::pair<std::string, std::string>;

std::vector<http2Field> http2ResponseFields(int status, const httpHeaders& headers,
                                            std::optional<std::size_t> bodySize,
                                            std::string_view date);

}  // namespace tamrinet::http
