// tap_bridge: carries the Ethernet frames of a TAP device, moved into a network namespace where a
// real TCP/IP stack (the test guest) uses it, to and from the gateway's userspace network.
//
//   tap_bridge [--tap NAME] [--netns NS] [--native-host PROGRAM]
//              [--websocket URL --admin-token-file FILE [--origin O] [--batch N] [--insecure]
//                           [--ws-client beast|raw]]
//              [--drop P] [--duplicate P] [--reorder P] [--seed N] [--counters FILE]
//              [--threads N]
//
// By default the frames go to a userspace device in this process; with --native-host they go
// through PROGRAM run as a native messaging host (the bridge plays the browser extension); with
// --websocket they go through a running gateway's /v1/ethernet (the bridge plays the browser page:
// it asks the administration API for a session with the admin token, then opens the tunnel; up to
// N guest frames that are ready at once travel as one batch message; --insecure takes any TLS
// certificate; --ws-client picks the raw WebSocket client, the default, which reads many frames at
// once, or Boost.Beast's).
// Prints "ready" on standard output once the TAP device is in its namespace and the network is
// open; runs until SIGINT or SIGTERM, or until the network ends. With --counters, the in-process
// network's counters are written to FILE ("name value" lines) when it stops. Over a WebSocket, the
// link's counters are printed on standard error when it ends ("websocket link: ...").
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "common/resource_limits.hpp"
#include "device_link.hpp"
#include "fault_injector.hpp"
#include "gateway_session.hpp"
#include "native_host_link.hpp"
#include "tap_device.hpp"
#include "websocket_link.hpp"
#include "usernet/host/userspace_device.hpp"

namespace asio = boost::asio;
using namespace tamrinet;

namespace {

struct bridgeOptions {
  std::string tap = "tamri-guest0";
  std::string netns = "guest";
  std::string nativeHost;
  std::string websocket;
  std::string adminTokenFile;
  std::string origin;
  std::size_t batch = 1;
  bool insecure = false;
  tools::websocketClient client = tools::websocketClient::raw;
  std::string counters;
  int threads = 2;
  tools::faultRates faults;
  std::uint32_t seed = 1;
};

bool parseOptions(int argc, char** argv, bridgeOptions& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--insecure") {
      o.insecure = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    std::string v = argv[++i];
    if (a == "--tap") o.tap = v;
    else if (a == "--netns") o.netns = v;
    else if (a == "--native-host") o.nativeHost = v;
    else if (a == "--websocket") o.websocket = v;
    else if (a == "--admin-token-file") o.adminTokenFile = v;
    else if (a == "--origin") o.origin = v;
    else if (a == "--ws-client" && (v == "beast" || v == "raw"))
      o.client = v == "raw" ? tools::websocketClient::raw : tools::websocketClient::beast;
    else if (a == "--batch") o.batch = static_cast<std::size_t>(std::clamp(std::stol(v), 1L, 65535L));
    else if (a == "--drop") o.faults.drop = std::stod(v);
    else if (a == "--duplicate") o.faults.duplicate = std::stod(v);
    else if (a == "--reorder") o.faults.reorder = std::stod(v);
    else if (a == "--counters") o.counters = v;
    else if (a == "--threads") o.threads = std::max(1, std::stoi(v));
    else if (a == "--seed") o.seed = static_cast<std::uint32_t>(std::stoul(v));
    else return false;
  }
  if (!o.websocket.empty() && (!o.nativeHost.empty() || o.adminTokenFile.empty())) return false;
  return true;
}

// Frames read from the TAP without waiting after each wait for it, at most.
constexpr std::size_t tapBurst = 32;

// After each wait the TAP (non-blocking) is read on without waiting, up to a burst, so that what
// the guest has ready now is handed on together and nothing waits for more: as shared messages
// with --batch N (N frames a burst), frame by frame otherwise. Frame buffers are reused.
asio::awaitable<void> guestToGateway(asio::posix::stream_descriptor& tap, tools::frameLink& link,
                                     tools::faultInjector faults, std::size_t batch) {
  std::vector<std::uint8_t> buffer(65536);
  std::vector<std::vector<std::uint8_t>> ready;
  std::size_t count = 0;
  auto take = [&](std::size_t n) {
    std::span<const std::uint8_t> frame(buffer.data(), n);
    if (!faults.active()) {
      if (ready.size() <= count) ready.emplace_back();
      ready[count++].assign(frame.begin(), frame.end());
      return;
    }
    for (auto& passed : faults.pass({frame.begin(), frame.end()})) {
      if (ready.size() <= count) ready.emplace_back();
      ready[count++] = std::move(passed);
    }
  };
  const std::size_t burst = batch > 1 ? batch : tapBurst;
  bool tapEnded = false;
  while (!tapEnded) {
    auto [ec, n] = co_await tap.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    count = 0;
    take(n);
    while (count < burst) {
      boost::system::error_code again;
      n = tap.read_some(asio::buffer(buffer), again);
      if (again) {
        tapEnded = again != asio::error::would_block && again != asio::error::try_again;
        break;
      }
      take(n);
    }
    if (batch == 1) {
      for (std::size_t i = 0; i < count; ++i) {
        if (!co_await link.send(ready[i])) co_return;
      }
    } else if (!co_await link.sendMany(std::span(ready.data(), count))) {
      co_return;
    }
  }
}

// A TAP write seldom has to wait (the kernel queues the frame or drops it), so it is made at once
// on the non-blocking descriptor and waits for room only when told it would block.
asio::awaitable<bool> writeToTap(asio::posix::stream_descriptor& tap, std::span<const std::uint8_t> frame) {
  while (true) {
    boost::system::error_code ec;
    tap.write_some(asio::buffer(frame.data(), frame.size()), ec);
    if (!ec) co_return true;
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
    auto [waitError] = co_await tap.async_wait(asio::posix::descriptor_base::wait_write,
                                               asio::as_tuple(asio::use_awaitable));
    if (waitError) co_return false;
  }
}

asio::awaitable<void> gatewayToGuest(asio::posix::stream_descriptor& tap, tools::frameLink& link,
                                     tools::faultInjector faults, asio::signal_set& signals) {
  bool tapOpen = true;
  while (tapOpen) {
    auto frames = co_await link.receiveMany();
    if (frames.empty()) break;
    for (auto frame : frames) {
      if (!faults.active()) {
        tapOpen = co_await writeToTap(tap, frame);
      } else {
        for (auto& f : faults.pass({frame.begin(), frame.end()})) tapOpen = tapOpen && co_await writeToTap(tap, f);
      }
      if (!tapOpen) break;
    }
  }
  // The TAP is gone (closed on a stop signal, or failing) while the link may still run: the link
  // is closed and read on to its end, because the raw WebSocket client completes its closing
  // handshake only when someone reads the gateway's reply (else it waits out its time limit).
  if (!tapOpen) {
    link.close();
    while (!(co_await link.receiveMany()).empty()) {
    }
  }
  // The network ended: let the guest side and the signal watch end too.
  boost::system::error_code ignored;
  tap.close(ignored);
  signals.cancel();
}

}  // namespace

int main(int argc, char** argv) {
  if (auto failed = common::raiseOpenFileLimit()) {
    std::cerr << "tap_bridge: " << failed->message() << "\n";
  }
  bridgeOptions options;
  if (!parseOptions(argc, argv, options)) {
    std::cerr << "usage: tap_bridge [--tap NAME] [--netns NS] [--native-host PROGRAM] "
                 "[--websocket URL --admin-token-file FILE [--origin O] [--batch N] [--insecure] "
                 "[--ws-client beast|raw]] "
                 "[--drop P] [--duplicate P] [--reorder P] [--seed N] [--counters FILE] [--threads N]\n";
    return 2;
  }

  // One thread takes no locks in the scheduler.
  asio::io_context io(options.threads == 1 ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT);
  // A WebSocket stream takes one reader and one writer only from one strand: with more than one
  // thread the bridge's tasks share it then.
  asio::any_io_executor where = io.get_executor();
  std::unique_ptr<tools::websocketLink> websocket;
  if (!options.websocket.empty()) {
    if (options.threads > 1) where = asio::make_strand(io);
    auto token = tools::readAdminToken(options.adminTokenFile);
    if (!token) {
      std::cerr << "tap_bridge: " << token.error().message() << "\n";
      return 1;
    }
    auto created = tools::websocketLink::create(
        where, {options.websocket, *token, options.origin, options.batch, options.insecure, options.client});
    if (!created) {
      std::cerr << "tap_bridge: " << created.error().message() << "\n";
      return 1;
    }
    websocket = std::move(*created);
  }

  auto fd = tools::createTap(options.tap);
  if (!fd) {
    std::cerr << "tap_bridge: " << fd.error().message() << "\n";
    return 1;
  }
  if (auto moved = tools::moveToNamespace(options.tap, options.netns); !moved) {
    std::cerr << "tap_bridge: " << moved.error().message() << "\n";
    return 1;
  }

  asio::thread_pool blocking(4);
  std::unique_ptr<tools::frameLink> link;
  tools::nativeHostLink* nativeHost = nullptr;
  tools::websocketLink* websocketLink = websocket.get();
  if (websocket) {
    link = std::move(websocket);
  } else if (options.nativeHost.empty()) {
    usernet::host::hostedNetworkOptions network;
    network.executor = io.get_executor();
    network.blockingPool = &blocking;
    if (!options.counters.empty()) {
      network.onStopped = [path = options.counters](const usernet::stack::networkCounters& c) {
        std::ofstream out(path);
        usernet::stack::visitCounters(c, [&](std::string_view name, std::uint64_t value) {
          out << name << ' ' << value << '\n';
        });
      };
    }
    auto device = usernet::host::openUserspaceDevice(std::move(network));
    if (!device) {
      std::cerr << "tap_bridge: " << device.error().message() << "\n";
      return 1;
    }
    link = std::make_unique<tools::deviceLink>(std::move(*device));
  } else {
    auto started = tools::nativeHostLink::start(io, options.nativeHost);
    if (!started) {
      std::cerr << "tap_bridge: " << started.error().message() << "\n";
      return 1;
    }
    nativeHost = started->get();
    link = std::move(*started);
  }
  asio::posix::stream_descriptor tap(where, *fd);
  tap.non_blocking(true);  // frames toward the guest are written at once (writeToTap)

  asio::signal_set signals(where, SIGINT, SIGTERM);
  // Closing both ends lets every task finish on its own, so the network's last lines get out.
  signals.async_wait([&](auto, int) {
    link->close();
    boost::system::error_code ignored;
    tap.close(ignored);
  });
  int status = 0;
  auto run = [&]() -> asio::awaitable<void> {
    std::string failed;
    if (nativeHost && !co_await nativeHost->open()) {
      failed = "the native messaging host did not open its network";
    } else if (websocketLink) {
      if (auto opened = co_await websocketLink->open(); !opened) failed = opened.error().message();
    }
    if (!failed.empty()) {
      std::cerr << "tap_bridge: " << failed << "\n";
      status = websocketLink ? 1 : 0;
      link->close();
      boost::system::error_code ignored;
      tap.close(ignored);
      signals.cancel();
      co_return;
    }
    asio::co_spawn(where,
                   guestToGateway(tap, *link, tools::faultInjector(options.faults, options.seed),
                                  options.batch),
                   asio::detached);
    asio::co_spawn(where,
                   gatewayToGuest(tap, *link, tools::faultInjector(options.faults, options.seed + 1),
                                  signals),
                   asio::detached);
    std::cout << "ready" << std::endl;
  };
  asio::co_spawn(where, run(), asio::detached);

  std::vector<std::thread> more;
  for (int i = 1; i < options.threads; ++i) more.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : more) t.join();
  blocking.join();
  if (websocketLink) {
    auto c = websocketLink->counters();
    if (!websocketLink->ending().empty()) std::cerr << "tap_bridge: " << websocketLink->ending() << "\n";
    std::cerr << "websocket link: " << c.messagesSent << " messages sent (" << c.batchesSent
              << " batches) with " << c.framesSent << " frames, " << c.framesSkipped
              << " frames skipped, " << c.messagesReceived << " messages received\n";
  }
  return status;
}
