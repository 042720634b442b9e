#include "gateway/forward_api.hpp"

#include <array>
#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <string>

#include "common/async_completion.hpp"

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
  auto settings = forwards::decodeForwardRequest(text);
  if (!settings) {
    http::writeHttpError(response, 400, settings.error().message());
    co_return;
  }
  auto made = registry.add(*settings);
  if (!made) {
    http::writeHttpError(response, 409, made.error().message());
    co_return;
  }
  writeJson(response, 201, forwards::forwardObject(*made));
}

// Deletes the forward; true once its listener takes nothing more, so that a connection made
// after the answer is refused; false when there is no such forward.
boost::asio::awaitable<bool> removeForward(forwards::forwardRegistry& registry,
                                           std::string_view id) {
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  // A named initiation capturing references: GCC 12 destroys a temporary of a co_await's
  // full-expression twice, and an executor copied into one would be released twice.
  auto initiate = [&registry, id, &executor](auto handler) {
    auto done = std::make_shared<common::waiter<bool>>(
        common::makeWaiter<bool>(std::move(handler), executor));
    const bool found = registry.remove(id, [done] { std::move(*done).complete(true); });
    if (!found) std::move(*done).complete(false);
  };
  const bool removed =
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(bool)>(
          initiate, boost::asio::use_awaitable);
  co_return removed;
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
  if (id.empty()) {
    http::writeHttpError(response, 404, "404 page not found");
    co_return;
  }
  const bool removed = co_await removeForward(registry, id);
  if (!removed) {
    http::writeHttpError(response, 404, "404 page not found");
    co_return;
  }
  response.writeHeader(204);
}

}  // namespace tamrinet::gateway
