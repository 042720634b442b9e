#include "gateway/status_route.hpp"

#include <string>
#include <vector>

#include "common/duration_text.hpp"
#include "common/json_writer.hpp"
#include "common/program_version.hpp"
#include "forwards/forward_json.hpp"
#include "gateway/admin_api.hpp"

namespace tamrinet::gateway {

namespace {

common::jsonObjectWriter sessionEntry(const sessions::sessionListing& s) {
  common::jsonObjectWriter out;
  out.addString("createdAt", common::formatRfc3339Nano(s.CreatedAt));
  out.addString("expiresAt", common::formatRfc3339Nano(s.ExpiresAt));
  out.addString("id", s.ID);
  out.addString("origin", s.Origin);
  return out;
}

common::jsonObjectWriter tunnelEntry(const openTunnel& t) {
  common::jsonObjectWriter out;
  out.addString("session", t.session);
  out.addString("origin", t.origin);
  out.addString("peer", t.peer);
  out.addString("startedAt", common::formatRfc3339Nano(t.startedAt));
  out.addUint("framesFromGuest", t.figures.framesFromGuest.load());
  out.addUint("bytesFromGuest", t.figures.bytesFromGuest.load());
  out.addUint("framesToGuest", t.figures.framesToGuest.load());
  out.addUint("bytesToGuest", t.figures.bytesToGuest.load());
  out.addUint("framesDropped", t.figures.framesDropped.load());
  return out;
}

common::jsonObjectWriter captureEntry(const captureReader& r) {
  common::jsonObjectWriter out;
  out.addString("id", std::to_string(r.id));
  out.addString("peer", r.request.peer);
  out.addString("protocol", r.request.protocol);
  out.addUint("snaplen", r.request.snaplen);
  out.addString("startedAt", common::formatRfc3339Nano(r.startedAt));
  out.addUint("framesSeen", r.framesSeen.load());
  out.addUint("framesDropped", r.framesDropped.load());
  out.addUint("bytesSent", r.bytesSent.load());
  return out;
}

}  // namespace

boost::asio::awaitable<void> handleStatus(gateway& g, tunnelWatch& watch,
                                          const forwards::forwardRegistry& forwardRegistry,
                                          http::httpRequest& request, http::httpResponse& response) {
  if (request.method() != "GET") {
    response.headers().set("Allow", "GET");
    http::writeHttpError(response, 405, "method not allowed");
    co_return;
  }
  if (!authorizeAdmin(g.adminToken, request.header("Authorization"))) {
    http::writeHttpError(response, 401, "unauthorized");
    co_return;
  }
  common::jsonObjectWriter body;
  body.addString("version", common::programVersion());

  std::vector<common::jsonObjectWriter> sessionList;
  for (const auto& s : g.sessions.list()) sessionList.push_back(sessionEntry(s));
  body.addObjects("sessions", sessionList);

  if (auto tunnel = watch.tunnel.get()) {
    body.addObject("tunnel", tunnelEntry(*tunnel));
  } else {
    body.addNull("tunnel");
  }

  std::vector<common::jsonObjectWriter> forwardList;
  for (const auto& f : forwardRegistry.list()) forwardList.push_back(forwards::forwardObject(f));
  body.addObjects("forwards", forwardList);

  std::vector<common::jsonObjectWriter> captureList;
  for (const auto& r : watch.captures.list()) captureList.push_back(captureEntry(*r));
  body.addObjects("captures", captureList);

  response.headers().set("Content-Type", "application/json");
  response.headers().set("Cache-Control", "no-store");
  response.writeHeader(200);
  response.write(body.finish());
}

}  // namespace tamrinet::gateway
