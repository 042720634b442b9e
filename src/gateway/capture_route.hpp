// Live capture of the tunnel, for the administrator: GET /v1/capture answers with a pcapng
// stream of every frame the tunnel in the VM slot carries, tunnel after tunnel, while the reader
// reads; ?snaplen=N keeps the first N bytes of each frame (1 to 65535; 0 or none: all). A
// reader that falls behind loses frames, counted for it alone; the tunnel never waits. DELETE
// /v1/capture/{id} (the id the status route shows) ends one with its statistics block, as
// shutdown ends them all. Both routes check the method first (405 with Allow), then the admin
// bearer token (401), as the session API does.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "gateway/gateway.hpp"
#include "gateway/tunnel_watch.hpp"
#include "http/http_handler.hpp"

namespace tamrinet::gateway {

// Blocks written to the reader at once, at most: a few hundred frames.
inline constexpr std::size_t captureWriteSlice = 256 * 1024;

inline constexpr std::string_view captureContentType = "application/x-pcapng";

// The snap length a query value asks for: "" or "0" for whole frames, else 1 to 65535 in
// decimal digits; nothing for anything else.
std::optional<std::uint32_t> captureSnaplen(std::string_view value);

boost::asio::awaitable<void> handleCapture(gateway& g, tunnelWatch& watch,
                                           http::httpRequest& request, http::httpResponse& response);
boost::asio::awaitable<void> handleCaptureEnd(gateway& g, tunnelWatch& watch,
                                              http::httpRequest& request,
                                              http::httpResponse& response);

}  // namespace tamrinet::gateway
