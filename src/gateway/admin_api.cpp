#include "gateway/admin_api.hpp"

#include <array>
#include <chrono>
#include <string>

#include "common/duration_text.hpp"
#include "common/json_writer.hpp"
#include "common/secure_equal.hpp"
#include "gateway/session_request.hpp"

namespace tamrinet::gateway {

namespace {

constexpr std::string_view bearerPrefix = "Bearer ";
constexpr std::string_view sessionsPrefix = "/v1/sessions/";

// The lifetime a request asks for, or nothing when it is outside (0, maxTTL]. Seconds are
// compared before they are converted so that no request can overflow the nanosecond count.
std::optional<std::chrono::nanoseconds> sessionLifetime(std::int64_t ttlSeconds,
                                                        std::chrono::nanoseconds defaultTTL,
                                                        std::chrono::nanoseconds maxTTL) {
  std::chrono::nanoseconds lifetime = defaultTTL;
  if (ttlSeconds > 0) {
    if (ttlSeconds > std::chrono::duration_cast<std::chrono::seconds>(maxTTL).count()) {
      return std::nullopt;
    }
    lifetime = std::chrono::seconds(ttlSeconds);
  }
  if (lifetime <= std::chrono::nanoseconds::zero() || lifetime > maxTTL) return std::nullopt;
  return lifetime;
}

}  // namespace

bool authorizeAdmin(std::string_view adminToken, std::optional<std::string_view> authorization) {
  if (adminToken.empty() || !authorization) return false;
  std::string_view value = *authorization;
  if (value.size() <= bearerPrefix.size() || !value.starts_with(bearerPrefix)) return false;
  return common::secureEqual(value.substr(bearerPrefix.size()), adminToken);
}

boost::asio::awaitable<void> handleSessions(gateway& g, http::httpRequest& request,
                                            http::httpResponse& response) {
  if (request.method() != "POST") {
    response.headers().set("Allow", "POST");
    http::writeHttpError(response, 405, "method not allowed");
    co_return;
  }
  if (!authorizeAdmin(g.adminToken, request.header("Authorization"))) {
    http::writeHttpError(response, 401, "unauthorized");
    co_return;
  }

  http::limitedBodyReader body(request, response, maxSessionRequestBytes);
  sessionRequestDecoder decoder;
  using state = sessionRequestDecoder::state;
  state decoded = state::needMore;
  std::array<char, maxSessionRequestBytes> chunk;
  while (decoded == state::needMore) {
    auto n = co_await body.read(chunk);
    if (!n) {
      decoded = state::invalid;
    } else if (*n == 0) {
      decoded = decoder.end();
    } else {
      decoded = decoder.write(std::string_view(chunk.data(), *n));
    }
  }
  if (decoded != state::complete) {
    http::writeHttpError(response, 400, "invalid JSON");
    co_return;
  }
  const sessionRequest& wanted = decoder.request();

  auto lifetime = sessionLifetime(wanted.ttlSeconds, g.defaultTTL, g.maxTTL);
  if (!lifetime) {
    http::writeHttpError(response, 400, "session TTL outside allowed range");
    co_return;
  }
  auto created = g.sessions.create(wanted.origin, *lifetime);
  if (!created) {
    http::writeHttpError(response, 500, "could not create session");
    co_return;
  }

  common::jsonObjectWriter out;
  out.addString("createdAt", common::formatRfc3339Nano(created->CreatedAt));
  out.addString("expiresAt", common::formatRfc3339Nano(created->ExpiresAt));
  out.addString("id", created->ID);
  out.addString("origin", created->Origin);
  out.addString("protocol", "tamrinet." + created->Token);
  out.addString("token", created->Token);
  response.headers().set("Content-Type", "application/json");
  response.writeHeader(201);
  response.write(out.finish());
}

boost::asio::awaitable<void> handleSession(gateway& g, http::httpRequest& request,
                                           http::httpResponse& response) {
  if (request.method() != "DELETE") {
    response.headers().set("Allow", "DELETE");
    http::writeHttpError(response, 405, "method not allowed");
    co_return;
  }
  if (!authorizeAdmin(g.adminToken, request.header("Authorization"))) {
    http::writeHttpError(response, 401, "unauthorized");
    co_return;
  }
  std::string_view id = request.path();
  if (id.starts_with(sessionsPrefix)) id.remove_prefix(sessionsPrefix.size());
  if (id.empty() || !g.sessions.revoke(id)) {
    http::writeHttpError(response, 404, "404 page not found");
    co_return;
  }
  response.writeHeader(204);
}

}  // namespace tamrinet::gateway
