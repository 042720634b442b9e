// Server mode from the creation of the session store to the exit status: the record, the routes,
// the shutdown task, the announcement, the TLS check, then serving HTTP on one io_context run by
// as many threads as the process may use cores, tunnels on a thread of their own
// (tunnel_thread.hpp), with a small pool for blocking device work.
//
// Exit order: a signal ends the tunnels (each closes in the orderly way) while the HTTP server
// shuts down; tunnels still open when the bound passes are dropped; once the last tunnel has let
// go of its device the I/O threads stop, then the tunnel thread, then the blocking pool is joined
// (nothing can post into the I/O contexts any more), and only then are they destroyed.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "common/awaitable_tuple.hpp"
#include "common/log.hpp"
#include "device/packet_device.hpp"
#include "forwards/forward_registry.hpp"
#include "gateway/ethernet_relay.hpp"
#include "gateway/gateway.hpp"
#include "http/http_server.hpp"
#include "gateway/live_tunnels.hpp"
#include "gateway/routes.hpp"
#include "gateway/run_server.hpp"
#include "gateway/stop_signals.hpp"
#include "gateway/tunnel_thread.hpp"
#include "gateway/tunnel_watch.hpp"
#include "common/task_failure.hpp"
#include "common/usable_cores.hpp"
#include "common/wake_signal.hpp"
#include "http/tls_context.hpp"
#include "sessions/session_store.hpp"

namespace tamrinet::gateway {

namespace {

namespace asio = boost::asio;
using common::tuple;

// Requests and tunnels in progress at a signal get this long to finish before the process exits.
constexpr std::chrono::seconds shutdownBound{5};
// Dropped tunnels release their devices within this.
constexpr std::chrono::seconds droppedTunnelBound{1};
// A closed device's network ends its own tasks (and writes its last lines) within this.
constexpr std::chrono::milliseconds deviceWindDown{200};
// Blocking device work: system resolver calls of the userspace networks.
constexpr int blockingThreads = 2;

// Shared by the shutdown task and the serving task; both run on the control strand.
struct shutdownState {
  explicit shutdownState(asio::strand<asio::io_context::executor_type> control) : done(control) {}
  bool finished = false;
  common::wakeSignal done;  // the shutdown has finished
};

asio::awaitable<void> ignoreFurtherSignals(stopSignals& signals) {
  for (;;) {
    const bool delivered = co_await signals.next();
    if (!delivered) co_return;
  }
}

asio::awaitable<void> pause(std::chrono::steady_clock::duration length) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  co_await timer.async_wait(tuple);
}

asio::awaitable<void> waitForTunnels(const liveTunnels& tunnels,
                                     std::chrono::steady_clock::time_point deadline) {
  while (!tunnels.empty() && std::chrono::steady_clock::now() < deadline) {
    co_await pause(std::chrono::milliseconds(10));
  }
}

asio::awaitable<void> shutdownOnSignal(stopSignals& signals, std::optional<http::httpServer>& server,
                                       liveTunnels& tunnels, captureReaders& captures,
                                       shutdownState& state) {
  const bool delivered = co_await signals.next();
  if (!delivered) co_return;
  asio::co_spawn(co_await asio::this_coro::executor, ignoreFurtherSignals(signals),
                 common::onTaskFailure("signal watch"));
  const auto deadline = std::chrono::steady_clock::now() + shutdownBound;
  const bool hadTunnels = !tunnels.empty();
  captures.endAll();  // each ends with its statistics, like any request in progress
  tunnels.endAll(false);
  if (server) co_await server->shutdown(shutdownBound);
  co_await waitForTunnels(tunnels, deadline);
  tunnels.endAll(true);
  co_await waitForTunnels(tunnels, std::chrono::steady_clock::now() + droppedTunnelBound);
  if (hadTunnels) co_await pause(deviceWindDown);
  state.finished = true;
  state.done.notify();
}

asio::awaitable<void> serveUntilShutdown(http::httpServer& server, shutdownState& state,
                                         std::optional<common::error>& fatal,
                                         asio::io_context& ioc) {
  auto served = co_await server.serve();
  if (!served) {
    fatal = served.error();
    ioc.stop();
    co_return;
  }
  if (!state.finished) co_await state.done.wait();
  ioc.stop();
}

std::string listeningLine(const serverSettings& settings) {
  if (settings.backend == "userspace") {
    return "tamri network gateway listening on " + settings.listen +
           " (userspace, no administrator rights required)";
  }
  return "tamri network gateway listening on " + settings.listen +
         " (native high-performance backend, interface " + settings.tapName + ")";
}

}  // namespace

int runServer(const serverSettings& settings, backendOpener openBackend) {
  // Everything the io_context's handlers refer to is declared before it, so that it outlives
  // them when the io_context is destroyed.
  sessions::sessionStore store;
  gateway record(settings, store);
  liveTunnels tunnels;
  // Outlives the I/O context, whose last tunnel coroutines may still let go of it; its
  // listeners close once the threads are done (closeAll below), before the context goes.
  std::optional<forwards::forwardRegistry> forwards;
  tunnelWatch watch;
  asio::thread_pool blocking(blockingThreads);
  const unsigned threads = common::usableCores();
  asio::io_context ioc(static_cast<int>(threads));
  // Declared after the I/O context, so destroyed before it: what the tunnel thread still holds
  // at the end (a relay task's connection, a request task waiting for its tunnel) may refer to
  // the I/O context, not the other way round.
  tunnelThread frames;
  forwards.emplace(ioc.get_executor());
  tunnelServices services{
      [&blocking, &settings, openBackend = std::move(openBackend)](
          const std::string& backend, const std::string& tapName,
          const asio::any_io_executor& executor) {
        return openBackend({executor, &blocking, settings.policy.allowPrivate}, backend, tapName);
      },
      tunnels, *forwards, watch, frames.executor()};
  http::router routes = makeGatewayRoutes(record, services);
  std::unique_ptr<asio::ssl::context> tls;
  std::optional<common::error> fatal;

  auto control = asio::make_strand(ioc);
  std::optional<http::httpServer> server;
  shutdownState state(control);

  stopSignals signals(control);
  asio::co_spawn(control, shutdownOnSignal(signals, server, tunnels, watch.captures, state),
                 common::onTaskFailure("shutdown", [&ioc] { ioc.stop(); }));

  common::logLine(listeningLine(settings));

  if (settings.tlsCert.empty() != settings.tlsKey.empty()) {
    common::logLine("both -tls-cert and -tls-key are required");
    return 1;
  }
  if (!settings.tlsCert.empty()) {
    auto loaded = http::loadTlsContext(settings.tlsCert, settings.tlsKey);
    if (!loaded) {
      common::logLine(loaded.error().message());
      return 1;
    }
    tls = std::move(*loaded);
  }
  server.emplace(ioc, control, routes, tls.get());
  if (auto listening = server->listen(settings.listen); !listening) {
    common::logLine(listening.error().message());
    return 1;
  }
  asio::co_spawn(control, serveUntilShutdown(*server, state, fatal, ioc),
                 common::onTaskFailure("server", [&ioc] { ioc.stop(); }));

  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
  frames.stop();
  forwards->closeAll();
  blocking.stop();
  blocking.join();

  if (fatal) {
    common::logLine(fatal->message());
    return 1;
  }
  return 0;
}

}  // namespace tamrinet::gateway
