#include "gateway/ethernet_relay.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <vector>

#include "common/log.hpp"
#include "gateway/capture_feed.hpp"
#include "forwards/forward_registry.hpp"
#include "gateway/gateway.hpp"
#include "gateway/tunnel_watch.hpp"
#include "http/http_takeover.hpp"
#include "http/taken_connection_move.hpp"
#include "gateway/live_tunnels.hpp"
#include "gateway/outbound_frames.hpp"
#include "common/task_failure.hpp"
#include "common/wake_signal.hpp"
#include "gateway/websocket_admission.hpp"
#include "websocket/websocket_connection.hpp"
#include "websocket/websocket_upgrade.hpp"
#include "tunnel/tunnel_message.hpp"

namespace tamrinet::gateway {

namespace {

namespace asio = boost::asio;
using common::error;

// Frames toward the browser that may wait while a send is in flight (the device is not read
// beyond it): enough for a burst of full-size frames, small beside the socket's own buffers.
constexpr std::size_t outboundLimit = 256 * 1024;
constexpr std::uint16_t normalClosure = 1000;
constexpr std::string_view tunnelClosedReason = "network tunnel closed";

// What one tunnel's request task and relay tasks share. The relay tasks hold it until they end,
// which may be after serveEthernet has returned. Everything here runs on the tunnel's executor
// (the request task only opens the device, registers the tunnel and, at the end, closes the
// device, which any thread may do).
// It stays registered as live until the last holder lets go, so that shutdown can wait for it.
struct tunnelState {
  tunnelState(gateway& record, liveTunnels& live, captureReaders& captures,
              std::unique_ptr<device::packetDevice> opened, const asio::any_io_executor& executor)
      : g(record),
        registry(live),
        capture(captures),
        device(std::move(opened)),
        firstErrorArrived(executor),
        expiry(executor),
        outbound(outboundLimit),
        framesWaiting(executor),
        roomForFrames(executor) {}

  ~tunnelState() { registry.remove(id); }

  // Once-guarded: keeps the first error, wakes the request task, fires the cancellation.
  void finish(error cause) {
    if (firstError) return;
    firstError = std::move(cause);
    firstErrorArrived.notify();
    framesWaiting.notify();
    roomForFrames.notify();
    fireCancellation();
  }

  void fireCancellation() {
    if (cancelled || !ws) return;
    cancelled = true;
    expiry.cancel();
    ws->cancel(firstError.value_or(error("network tunnel closed", common::errorKind::cancelled)));
  }

  // Charges a frame to the byte quota of both directions; false once the total passes it.
  bool charge(std::size_t length) {
    if (g.maxSessionBytes == 0) return true;
    return sessionBytes.fetch_add(length) + length <= g.maxSessionBytes;
  }

  // A frame or message not forwarded, counted for the gateway and for the tunnel.
  void countDropped() {
    g.framesDropped.fetch_add(1);
    openRecord->figures.framesDropped.fetch_add(1, std::memory_order_relaxed);
  }

  gateway& g;
  liveTunnels& registry;
  captureFeed capture;
  std::shared_ptr<openTunnel> openRecord = std::make_shared<openTunnel>();  // for the status route
  std::uint64_t id = 0;
  std::unique_ptr<device::packetDevice> device;
  std::unique_ptr<websocket::websocketConnection> ws;
  std::atomic<std::uint64_t> sessionBytes{0};
  std::optional<error> firstError;
  common::wakeSignal firstErrorArrived;  // the first error has arrived
  asio::system_timer expiry;              // the admitting session's ExpiresAt
  bool cancelled = false;
  outboundFrames outbound;
  common::wakeSignal framesWaiting;  // frames were put into `outbound`
  common::wakeSignal roomForFrames;  // `outbound` was emptied
};

asio::awaitable<void> guestToDevice(std::shared_ptr<tunnelState> t) {
  gateway& g = t->g;
  tunnelFigures& figures = t->openRecord->figures;
  std::vector<tunnel::frameView> frames, allowed;
  std::vector<shownFrame> shown;  // for the captures, when there are any
  for (;;) {
    auto message = co_await t->ws->read();
    if (!message) {
      t->finish(message.error());
      co_return;
    }
    if (message->type != websocket::websocketMessageType::binary ||
        !tunnel::decodeTunnelMessage(message->payload, frames)) {
      t->countDropped();
      continue;
    }
    const std::optional<std::uint64_t> captureTime = t->capture.burstTime();
    // The message's frames go to the device as one lot; the frames before one that passes the
    // quota still go.
    allowed.clear();
    shown.clear();
    std::uint64_t allowedBytes = 0;
    bool quotaExceeded = false;
    for (tunnel::frameView frame : frames) {
      if (!g.policy.allowGuestFrame(frame)) {
        t->countDropped();
        if (captureTime) shown.push_back({frame, capture::frameDirection::fromGuest, true});
        continue;
      }
      if (!t->charge(frame.size())) {
        quotaExceeded = true;
        break;
      }
      allowed.push_back(frame);
      allowedBytes += frame.size();
      if (captureTime) shown.push_back({frame, capture::frameDirection::fromGuest, false});
    }
    if (!allowed.empty()) {
      if (auto written = co_await t->device->WriteFrames(allowed); !written) {
        t->finish(written.error());
        co_return;
      }
      g.bytesFromGuest.fetch_add(allowedBytes);
      figures.framesFromGuest.fetch_add(allowed.size(), std::memory_order_relaxed);
      figures.bytesFromGuest.fetch_add(allowedBytes, std::memory_order_relaxed);
    }
    if (captureTime) t->capture.show(shown, *captureTime);
    if (quotaExceeded) {
      t->finish(error("session byte quota exceeded"));
      co_return;
    }
  }
}

// Frames a burst of the device's reading yields, at most. The burst also ends once `outbound`
// is full, so small frames fill a whole lot from one burst and `outbound` passes its limit by
// one frame at most.
constexpr std::size_t framesPerRead = 1024;

// Takes each frame of a burst into the outbound queue, which copies it: runts are dropped and
// counted, the rest charged to the quota, and nothing is kept once the quota is spent.
struct outboundSink final : device::frameSink {
  explicit outboundSink(tunnelState& state) : t(state) {}

  bool full() const override { return quotaExceeded || t.outbound.full(); }

  void take(std::span<const std::uint8_t> frame) override {
    if (quotaExceeded) return;
    if (frame.size() < device::minFrameSize) {
      t.countDropped();
      return;
    }
    if (!t.charge(frame.size())) {
      quotaExceeded = true;
      return;
    }
    // Only the first frame of a lot wakes the sender: it takes everything once it runs.
    if (t.outbound.empty()) wakeSender = true;
    t.outbound.push(frame);
  }

  tunnelState& t;
  bool quotaExceeded = false;
  bool wakeSender = false;
};

asio::awaitable<void> deviceToGuest(std::shared_ptr<tunnelState> t) {
  std::vector<std::uint8_t> scratch(device::maxFrameSize);
  outboundSink sink(*t);
  for (;;) {
    while (t->outbound.full()) {
      co_await t->roomForFrames.wait();
      if (t->firstError) co_return;
    }
    sink.wakeSender = false;
    auto read = co_await t->device->ReadFrames(scratch, sink, framesPerRead);
    if (sink.wakeSender) t->framesWaiting.notify();
    if (!read) {
      t->finish(read.error());
      co_return;
    }
    if (sink.quotaExceeded) {
      t->finish(error("session byte quota exceeded"));
      co_return;
    }
  }
}

// Sends what the device has yielded, one message per frame, every frame waiting in one write.
asio::awaitable<void> outboundSender(std::shared_ptr<tunnelState> t) {
  gateway& g = t->g;
  tunnelFigures& figures = t->openRecord->figures;
  std::vector<shownFrame> shown;  // for the captures, when there are any
  for (;;) {
    while (t->outbound.empty()) {
      if (t->firstError) co_return;
      co_await t->framesWaiting.wait();
    }
    auto frames = t->outbound.take();
    t->roomForFrames.notify();
    const std::optional<std::uint64_t> captureTime = t->capture.burstTime();
    if (auto sent = co_await t->ws->sendBinaryMany(frames); !sent) {
      // Refused as closed: a close frame is going out or the connection is shut, and whoever
      // did that reports the ending. Reporting it here would come first when the browser's close
      // waits behind our last send, and its cancellation would drop the connection before the
      // browser gets its close answered.
      if (sent.error().kind() != common::errorKind::closed) t->finish(sent.error());
      co_return;
    }
    std::uint64_t total = 0;
    for (const auto& frame : frames) total += frame.size();
    g.bytesToGuest.fetch_add(total);
    figures.framesToGuest.fetch_add(frames.size(), std::memory_order_relaxed);
    figures.bytesToGuest.fetch_add(total, std::memory_order_relaxed);
    if (captureTime) {
      shown.clear();
      for (const auto& frame : frames) shown.push_back({frame, capture::frameDirection::toGuest, false});
      t->capture.show(shown, *captureTime);
    }
  }
}

// Every way out of serveEthernet releases in this order: cancellation, WebSocket, device, slot.
struct slotRelease {
  std::atomic<bool>& active;
  ~slotRelease() { active.store(false); }
};
// Held by the request task until the tunnel runs, then by the tunnel: the request task's frame
// must not keep what belongs to the tunnel's executor once it only waits.
struct deviceRelease {
  std::shared_ptr<tunnelState> t;
  ~deviceRelease() {
    if (t) (void)t->device->Close();
  }
};
// The tunnel leaves the status route and the captures before its slot is freed, so that the
// next tunnel's relay is the captures' only producer.
struct watchRelease {
  tunnelState& t;
  currentTunnel& current;
  ~watchRelease() {
    t.capture.stop();
    current.close();
  }
};
struct websocketRelease {
  tunnelState& t;
  ~websocketRelease() {
    t.fireCancellation();
    t.ws->closeNow();
  }
};

// A live tunnel lends its device's port forwards, when it has them, until it ends: they go back
// before the device closes.
struct forwardAttachment {
  forwardAttachment(forwards::forwardRegistry& r, std::shared_ptr<device::guestForwarding> f)
      : registry(r), lent(f != nullptr) {
    if (lent) attachment = registry.attach(std::move(f));
  }
  ~forwardAttachment() {
    if (lent) registry.detach(attachment);
  }
  forwards::forwardRegistry& registry;
  bool lent;
  std::uint64_t attachment = 0;
};

void spawnRelayTask(const asio::any_io_executor& executor, std::shared_ptr<tunnelState> t,
                    asio::awaitable<void> task, const char* name) {
  asio::co_spawn(executor, std::move(task), common::onTaskFailure(name, [t] {
                   t->finish(error("relay task failed"));
                 }));
}

// The tunnel from the upgrade's answer to the release of its device, on the tunnel's executor;
// the request task that started it frees the slot once it returns.
asio::awaitable<void> relayTunnel(std::shared_ptr<tunnelState> t,
                                  std::unique_ptr<http::takenConnection> taken,
                                  std::string switchingProtocols, sessions::session session,
                                  asio::any_io_executor executor, tunnelServices& services) {
  // Released after the device, on this executor, before the request task frees the slot.
  watchRelease watchGuard{*t, services.watch.tunnel};
  deviceRelease deviceGuard{t};
  gateway& g = t->g;
  auto accepted = co_await websocket::acceptWebSocket(std::move(taken), std::move(switchingProtocols),
                                                      websocketReadLimit, executor);
  if (!accepted) co_return;
  t->ws = std::move(*accepted);
  websocketRelease websocketGuard{*t};
  forwardAttachment forwardsGuard{services.forwards, t->device->forwarding()};
  t->openRecord->startedAt =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  services.watch.tunnel.open(t->openRecord);

  if (session.ExpiresAt != sessions::instant{}) {
    t->expiry.expires_at(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        session.ExpiresAt));
    t->expiry.async_wait([weak = std::weak_ptr<tunnelState>(t)](boost::system::error_code ec) {
      auto live = weak.lock();
      if (!ec && live) live->finish(error("session expired"));
    });
  }
  if (t->firstError) t->fireCancellation();  // ended while the upgrade was being answered

  spawnRelayTask(executor, t, guestToDevice(t), "guestToDevice");
  spawnRelayTask(executor, t, deviceToGuest(t), "deviceToGuest");
  spawnRelayTask(executor, t, outboundSender(t), "outboundSender");

  if (!t->firstError) co_await t->firstErrorArrived.wait();
  common::logLine("VM disconnected from " + g.tapName + ": " + t->firstError->message());
  co_await t->ws->closeOrderly(normalClosure, tunnelClosedReason, closeSendBound, closeDrainBound);
}

}  // namespace

asio::awaitable<void> serveEthernet(gateway& g, tunnelServices& services, http::httpRequest& request,
                                    http::httpResponse& response, std::string subprotocol,
                                    sessions::session session) {
  bool wasActive = false;
  if (!g.active.compare_exchange_strong(wasActive, true)) {
    http::writeHttpError(response, 409, "a VM is already connected");
    co_return;
  }
  slotRelease slot{g.active};

  const asio::any_io_executor requestExecutor = co_await asio::this_coro::executor;
  const asio::any_io_executor executor =
      services.tunnelExecutor ? services.tunnelExecutor : requestExecutor;
  auto opened = services.openDevice(g.backend, g.tapName, executor);
  if (!opened) {
    http::writeHttpError(response, 503, "open packet device: " + opened.error().message());
    co_return;
  }
  // Everything in it is used on `executor` only, once relayTunnel runs there.
  auto t = std::make_shared<tunnelState>(g, services.tunnels, services.watch.captures,
                                         std::move(*opened), executor);
  deviceRelease deviceGuard{t};
  // Shutdown ends the tunnel like any other first error; forced, it also drops the connection so
  // that an orderly close waiting for the browser returns.
  t->id = services.tunnels.add([executor, weak = std::weak_ptr<tunnelState>(t)](bool force) {
    asio::post(executor, [weak, force] {
      auto live = weak.lock();
      if (!live) return;
      live->finish(error("gateway shutting down"));
      if (force && live->ws) live->ws->closeNow();
    });
  });

  websocket::upgradeDecision upgrade = websocket::validateWebSocketUpgrade(request.head(), subprotocol);
  if (!upgrade.accepted) {
    for (const auto& [name, value] : upgrade.extraHeaders) response.headers().set(name, value);
    http::writeHttpError(response, upgrade.status, upgrade.message);
    co_return;
  }
  std::unique_ptr<http::takenConnection> taken = response.takeOver();
  if (!taken) {
    http::writeHttpError(response, 501, "Not Implemented");
    co_return;
  }
  t->openRecord->session = session.ID.empty() ? "legacy" : session.ID;
  t->openRecord->origin = std::string(request.header("Origin").value_or(""));
  t->openRecord->peer = request.head().remoteAddress;
  if (executor != requestExecutor) http::moveTakenConnection(*taken, executor);
  t.reset();
  co_await asio::co_spawn(executor,
                          relayTunnel(std::move(deviceGuard.t), std::move(taken),
                                      websocket::switchingProtocolsResponse(upgrade),
                                      std::move(session), executor, services),
                          asio::use_awaitable);
}

asio::awaitable<void> handleEthernet(gateway& g, tunnelServices& services, http::httpRequest& request,
                                     http::httpResponse& response) {
  admission admitted = authorizeWebSocket(g, request.head());
  if (!admitted.admitted) {
    http::writeHttpError(response, 401, "unauthorized");
    co_return;
  }
  // HTTP/2 cannot carry the upgrade and extended CONNECT (RFC 8441) is not offered: say where
  // WebSocket is served, before a device is opened for nothing.
  if (request.head().protocol.starts_with("HTTP/2")) {
    http::writeHttpError(response, 426, http2WebSocketRefusal);
    co_return;
  }
  co_await serveEthernet(g, services, request, response, std::move(admitted.subprotocol),
                         std::move(admitted.session));
}

}  // namespace tamrinet::gateway
