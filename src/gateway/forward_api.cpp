#include "gateway/forward_api.hpp"

#include <array>
#include <string>

#include "forwards/forward_json.hpp"
#include "forwards/forward_request.hpp"
#include "gateway/admin_api.hpp"

namespace tamrinet::gateway {

namespace {

constexpr std::string_view forwardsPrefix = "/v1/forwards/";

// The checks every forward route makes after its method: the token, then the backend. False
// when the request has been answered.
bool admitted(gateway& g, http::httpRequest& request, http::httpResponse& response) {
  if (!authorizeAdmin(g.adminToken, request.header("Authorization"))) {
    http::writeHttpError(response, 401, "unauthorized");
    return false;
  }
  if (g.backend != "userspace") {
    http::writeHttpError(response, 409, "forwarding needs the userspace backend");
    return false;
  }
  return true;
}

void writeJson(http::httpResponse& response, int status, const common::jsonObjectWriter& body) {
  response.headers().set("Content-Type", "application/json");
  response.writeHeader(status);
  response.write(body.finish());
}

boost::asio::awaitable<void> createForward(forwards::forwardRegistry& registry,
                                           http::httpRequest& request,
                                           http::httpResponse& response) {
  http::limitedBodyReader body(request, response, maxForwardRequestBytes);
  std::string text;
  std::array<char, 1024> chunk;
  for (;;) {
    auto n = co_await body.read(chunk);
    if (!n) {
      http::writeHttpError(response, 400, "the body of a forward is at most " +
                                              std::to_string(maxForwardRequestBytes) + " bytes");
      co_return;
    }
    if (*n == 0) break;
    text.append(chunk.data(), *n);
  }
  auto spec = forwards::decodeForwardRequest(text);
  if (!spec) {
    http::writeHttpError(response, 400, spec.error().message());
    co_return;
  }
  auto made = registry.add(*spec);
  if (!made) {
    http::writeHttpError(response, 409, made.error().message());
    co_return;
  }
  writeJson(response, 201, forwards::forwardObject(*made));
}

}  // namespace

boost::asio::awaitable<void> handleForwards(gateway& g, forwards::forwardRegistry& registry,
                                            http::httpRequest& request,
                                            http::httpResponse& response) {
  const bool list = request.method() == "GET";
  if (!list && request.method() != "POST") {
    response.headers().set("Allow", "GET, POST");
    http::writeHttpError(response, 405, "method not allowed");
    co_return;
  }
  if (!admitted(g, request, response)) co_return;
  if (list) {
    writeJson(response, 200, forwards::forwardList(registry.list()));
    co_return;
  }
  co_await createForward(registry, request, response);
}

boost::asio::awaitable<void> handleForward(gateway& g, forwards::forwardRegistry& registry,
                                           http::httpRequest& request,
                                           http::httpResponse& response) {
  if (request.method() != "DELETE") {
    response.headers().set("Allow", "DELETE");
    http::writeHttpError(response, 405, "method not allowed");
    co_return;
  }
  if (!admitted(g, request, response)) co_return;
  std::string_view id = request.path();
  if (id.starts_with(forwardsPrefix)) id.remove_prefix(forwardsPrefix.size());
  if (id.empty() || !registry.remove(id)) {
    http::writeHttpError(response, 404, "404 page not found");
    co_return;
  }
  response.writeHeader(204);
}

}  // namespace tamrinet::gateway
