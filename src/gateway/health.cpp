/*
 * Answers two status requests from the shared gateway record, one as a single JSON object and the
 * other as one line of text per value; neither suspends, and the co_return alone makes each body a
 * coroutine.
 */
#include "gateway/health.hpp"

#include <string>

#include "common/json_writer.hpp"

namespace tamrinet::gateway {

boost::asio::awaitable<void> handleHealth(gateway& g, http::httpRequest&, http::httpResponse& response) {
  common::jsonObjectWriter body;
  body.addString("backend", g.backend);
  body.addString("tap", g.tapName);
  body.addBool("active", g.active.load());
  body.addUint("sessions", g.sessions.count());
  body.addUint("bytesFromGuest", g.bytesFromGuest.load());
  body.addUint("bytesToGuest", g.bytesToGuest.load());
  body.addUint("framesDropped", g.framesDropped.load());
  body.addBool("ok", true);
  response.headers().set("Content-Type", "application/json");
  response.writeHeader(200);
  response.write(body.finish());
  co_return;
}

boost::asio::awaitable<void> handleMetrics(gateway& g, http::httpRequest&, http::httpResponse& response) {
  response.headers().set("Content-Type", "text/plain; version=0.0.4");
  response.writeHeader(200);
  // Each call writes one sample: 5 dropped frames give "tamrinet_frames_dropped_total 5" and a
  // newline.
  auto line = [&](const char* name, std::uint64_t value) {
    response.write(std::string(name) + " " + std::to_string(value) + "\n");
  };
  // A sample's value is a number, so the slot flag becomes 1 while a tunnel holds it and 0
  // otherwise.
  line("tamrinet_active", g.active.load() ? 1 : 0);
  line("tamrinet_sessions", g.sessions.count());
  line("tamrinet_bytes_from_guest_total", g.bytesFromGuest.load());
  line("tamrinet_bytes_to_guest_total", g.bytesToGuest.load());
  line("tamrinet_frames_dropped_total", g.framesDropped.load());
  co_return;
}

}  // namespace tamrinet::gateway
