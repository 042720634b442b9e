// Percent-decoding (RFC 3986 section 2.1), done by Boost.URL, for the request path and for the
// keys and values of a query.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tamrinet::http {

// Escapes resolved, "+" kept as it is. Nothing when a "%" is not followed by two hex digits.
std::optional<std::string> percentDecode(std::string_view text);

// The same for a form-encoded key or value: "+" is read as a blank.
std::optional<std::string> formDecode(std::string_view text);

}  // namespace tamrinet::http
