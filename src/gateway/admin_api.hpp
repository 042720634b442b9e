// The session administration API: POST /v1/sessions creates a session, DELETE
// /v1/sessions/{id} revokes one. Both check the method first (405 with Allow), then the admin
// bearer token (401). Refusals are HTTP error responses; no CORS headers are ever sent and
// nothing is logged (the response to a creation is the only place a token is ever written).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string_view>

#include "gateway/gateway.hpp"
#include "http/http_handler.hpp"

namespace tamrinet::gateway {

// Largest creation body whose first JSON value is read; a value not complete within it is
// refused and the connection closed, since the rest of the body stays unread.
inline constexpr std::size_t maxSessionRequestBytes = 4096;

// True only for a non-empty admin token and a first Authorization value of "Bearer " (exactly
// that case, one blank) followed by the token, compared in constant time.
bool authorizeAdmin(std::string_view adminToken, std::optional<std::string_view> authorization);

boost::asio::awaitable<void> handleSessions(gateway& g, http::httpRequest& request,
                                            http::httpResponse& response);
boost::asio::awaitable<void> handleSession(gateway& g, http::httpRequest& request,
                                           http::httpResponse& response);

}  // namespace tamrinet::gateway
