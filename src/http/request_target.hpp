// The request target of an HTTP request as the router sees it: the percent-decoded path and the
// raw query. Matching uses the decoded path; a path that is not in clean form (empty segments,
// "." or "..") is redirected to its cleaned form, keeping a trailing slash and the query.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tamrinet::http {

struct requestTarget {
  std::string path;      // percent-decoded; may be empty for an absolute-form target without one
  std::string rawQuery;  // after the first "?", undecoded
};

// Origin form ("/a/b?q") or absolute form ("http://host/a/b?q"). Nothing when the target is
// neither, or when a percent escape is not followed by two hex digits.
std::optional<requestTarget> parseRequestTarget(std::string_view target);

// Lexical cleaning of a rooted path: repeated slashes collapse, "." segments go, ".." removes
// the segment before it and cannot climb above the root. A trailing slash is kept (except that
// the root stays "/"); an empty path becomes "/".
std::string cleanPath(std::string_view path);

// The path as it goes into a Location header: bytes outside the unreserved set and the
// sub-delimiters allowed in a path are percent-encoded ("?" included).
std::string escapePath(std::string_view path);

}  // namespace tamrinet::http
