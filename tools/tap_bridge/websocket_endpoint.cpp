#include "websocket_endpoint.hpp"

#include <boost/url/parse.hpp>

namespace tamrinet::tools {

common::result<websocketEndpoint> parseWebSocketUrl(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return common::fail("websocket URL " + std::string(url) + ": " + parsed.error().message());
  const auto& u = *parsed;
  websocketEndpoint where;
  if (u.scheme() == "ws") {
    where.secure = false;
  } else if (u.scheme() == "wss") {
    where.secure = true;
  } else {
    return common::fail("websocket URL " + std::string(url) + ": the scheme must be ws or wss");
  }
  if (u.has_userinfo() || u.has_fragment()) {
    return common::fail("websocket URL " + std::string(url) + ": no user or fragment allowed");
  }
  where.host = u.host_address();
  if (where.host.empty()) return common::fail("websocket URL " + std::string(url) + ": no host");
  where.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (where.secure ? "443" : "80");
  where.hostHeader = u.encoded_host_and_port();
  where.target = u.encoded_path();
  if (where.target.empty()) where.target = "/";
  if (u.has_query()) where.target += "?" + std::string(u.encoded_query());
  return where;
}

}  // namespace tamrinet::tools
