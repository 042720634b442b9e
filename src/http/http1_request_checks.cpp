#include "http/http1_request_checks.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "http/header_tokens.hpp"

namespace tamrinet::http {
namespace {

constexpr int badRequest = 400;
constexpr int notImplemented = 501;

// The codings of every Transfer-Encoding field in order; empty list elements are left out
// (RFC 9110 section 5.6.1).
std::vector<std::string_view> transferCodings(const httpHeaders& headers) {
  auto codings = headerTokens(headers, "Transfer-Encoding");
  std::erase_if(codings, [](std::string_view coding) { return coding.empty(); });
  return codings;
}

bool isChunked(std::string_view coding) { return headerNameEquals(coding, "chunked"); }

std::optional<int> framingRefusal(int version, const httpHeaders& headers, bool parserChunked) {
  if (!headers.has("Transfer-Encoding")) {
    // The parser frames by Content-Length, which it checks itself, or reads no body.
    return parserChunked ? std::optional<int>(badRequest) : std::nullopt;
  }
  if (version < 11) return badRequest;
  // Allowed to be refused, and a sign of smuggling through a peer that reads only one of them.
  if (headers.has("Content-Length")) return badRequest;
  const auto codings = transferCodings(headers);
  if (codings.empty() || !isChunked(codings.back())) return badRequest;
  if (std::count_if(codings.begin(), codings.end(), isChunked) > 1) return badRequest;
  if (!parserChunked) return badRequest;
  if (codings.size() > 1) return notImplemented;
  return std::nullopt;
}

// uri-host [ ":" port ] (RFC 3986 section 3.2.2): reg-name, IPv4 or IP-literal characters. The
// empty value is allowed, for targets without an authority.
bool isHostValue(std::string_view value) {
  constexpr std::string_view punctuation = "-._~%!$&'()*+,;=:[]";
  return std::all_of(value.begin(), value.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           punctuation.find(c) != std::string_view::npos;
  });
}

std::optional<int> hostRefusal(int version, const httpHeaders& headers) {
  const auto hosts = headers.values("Host");
  if (hosts.empty()) return version >= 11 ? std::optional<int>(badRequest) : std::nullopt;
  if (hosts.size() > 1 || !isHostValue(hosts.front())) return badRequest;
  return std::nullopt;
}

}  // namespace

std::optional<int> http1RequestRefusal(int version, const httpHeaders& headers,
                                       bool parserChunked) {
  if (auto refused = framingRefusal(version, headers, parserChunked)) return refused;
  return hostRefusal(version, headers);
}

}  // namespace tamrinet::http
